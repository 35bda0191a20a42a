// Base types of every record of the cluster: fixed-width integers, the 32-bit
// BOOL, and the helpers that turn an embedded member back into its owner.
#pragma once

#include <cstddef>
#include <cstdint>

typedef int32_t BOOL;
#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

typedef uint8_t UINT8;
typedef uint16_t UINT16;
typedef uint32_t UINT32;
typedef uint64_t UINT64;
typedef int8_t INT8;
typedef int16_t INT16;
typedef int32_t INT32;
typedef int64_t INT64;
typedef char CHAR_A;

// The 64-bit id by which the cluster names an object (a server, a device, a
// peer connection) across processes.
typedef UINT64 ObjectId;

// Every on-wire and on-device record is packed and little-endian.
#define MOS_PACKED __attribute__((packed))

// The element that embeds `member` at address `ptr`.
#define MOS_START_OF_STRUCT(ptr, type, member) \
    (reinterpret_cast<type *>(reinterpret_cast<char *>(ptr) - offsetof(type, member)))

#define MOS_ARRAY_SIZE(a) (sizeof(a) / sizeof((a)[0]))

#define MOS_LIKELY(x) __builtin_expect(!!(x), 1)
#define MOS_UNLIKELY(x) __builtin_expect(!!(x), 0)
