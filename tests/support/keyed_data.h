// Test data for guard and data-key tests: reproducible random bytes, and the
// data key applied the way stored data carries it, written independently of
// the code under test.
#pragma once

#include <cstddef>
#include <random>
#include <vector>

#include "mos_types.h"

inline std::vector<UINT8> kavTest_RandomBytes(size_t size, UINT32 seed)
{
    std::mt19937 rng(seed);
    std::vector<UINT8> bytes(size);
    for (auto &b : bytes) {
        b = (UINT8)rng();
    }
    return bytes;
}

// Every 64-bit little-endian word XOR the key.
inline std::vector<UINT8> kavTest_XorKey(std::vector<UINT8> data, UINT64 key)
{
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] ^= (UINT8)(key >> (8 * (i % 8)));
    }
    return data;
}
