/*
 * Checks the text that the dump writers put into a file against text rebuilt here from the format.
 * dumpText runs a writer on a temporary file and hands back what was written, while infoSection,
 * difSection and blocks build the expected pieces, which the tests join in the order the writers
 * must emit them. The tests cover flat buffers, a block count of zero, and buffer lists.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tgt_dump_mgr/tgt_dump.h"

namespace {

constexpr UINT32 kLb = 512;

// What a dump writes into a file, read back whole.
template <typename Body>
std::string dumpText(Body body)
{
    // tmpfile opens for update in binary mode, so the stream can be read back and the CR LF pairs
    // stay as written.
    FILE *pFile = tmpfile();
    EXPECT_NE(pFile, nullptr);
    body(pFile);
    fflush(pFile);
    // The position after writing is the length of the text. It has to be taken before the rewind,
    // which sets it to zero.
    std::string text(ftell(pFile), '\0');
    rewind(pFile);
    EXPECT_EQ(fread(text.data(), 1, text.size(), pFile), text.size());
    fclose(pFile);
    return text;
}

// The expected sections, written from the file format.
std::string infoSection(const char *pCombId, UINT32 offset, UINT32 size)
{
    return std::string("Info:\r\n  combId=") + pCombId + "\r\n  offsetInComb=" + std::to_string(offset) +
           "\r\n  sizeInLbs=" + std::to_string(size) + "\r\n\r\n";
}

// Ends a line after every eighth guard and after the last one, so nine guards give a line of eight
// and a line of one. The blank line that closes the section is added on return.
std::string difSection(const std::vector<UINT16> &guards)
{
    std::string s = "DIF:\r\n";
    for (size_t i = 0; i < guards.size(); i++) {
        char item[8];
        snprintf(item, sizeof(item), "%04x ", guards[i]);
        s += item;
        if (i % 8 == 7 || i + 1 == guards.size()) {
            s += "\r\n";
        }
    }
    return s + "\r\n";
}

// pData points at the first block to print, and firstBlock only sets the number in the heading:
// blocks(p, 1, 2) prints the bytes at p under Block#1.
std::string blocks(const UINT8 *pData, UINT32 firstBlock, UINT32 numBlocks)
{
    std::string s;
    for (UINT32 b = 0; b < numBlocks; b++) {
        s += "Block#" + std::to_string(firstBlock + b) + "\r\n";
        for (UINT32 line = 0; line < kLb / 8; line++) {
            for (UINT32 i = 0; i < 8; i++) {
                char item[4];
                snprintf(item, sizeof(item), "%02x ", pData[(size_t)b * kLb + line * 8 + i]);
                s += item;
            }
            s += "\r\n";
        }
    }
    return s;
}

std::vector<UINT8> patterned(UINT32 sizeInLbs)
{
    std::vector<UINT8> data((size_t)sizeInLbs * kLb);
    for (size_t i = 0; i < data.size(); i++) {
        // i * 7 alone repeats every 256 bytes and would make all blocks equal. Adding the block
        // number tells them apart: block 0 starts with 00, block 1 with 01.
        data[i] = (UINT8)(i * 7 + i / kLb);
    }
    return data;
}

TEST(TgtDumpTest, WriteIOWritesInfoGuardsAndBlocks)
{
    const UINT32 kLbs = 9; // a guard line of eight and a short one of one
    std::vector<UINT8> data = patterned(kLbs);
    std::vector<T10Dif> guards(kLbs);
    std::vector<UINT16> guardValues;
    for (UINT32 i = 0; i < kLbs; i++) {
        guards[i].guard = (UINT16)(0xA000 + i * 0x111);
        guardValues.push_back(guards[i].guard);
    }
    std::string text = dumpText([&](FILE *pFile) {
        tgtDump_WriteIO(pFile, data.data(), guards.data(), 0x1234abcdULL, 4096, kLbs);
    });
    EXPECT_EQ(text, infoSection("1234abcd", 4096, kLbs) + difSection(guardValues) + "Data:\r\n" +
                        blocks(data.data(), 0, kLbs));
}

TEST(TgtDumpTest, DataSectionOfNoBlocksWritesNothing)
{
    // The "Data:" heading must be missing too. The byte only gives the call a pointer to pass.
    UINT8 byte = 0;
    EXPECT_EQ(dumpText([&](FILE *pFile) { tgtDump_WriteIoData(pFile, &byte, 0, 0); }), "");
}

// Block numbers run on across data elements; each guard element gets its
// own section.
TEST(TgtDumpTest, WriteIOIovNumbersBlocksAcrossElements)
{
    std::vector<UINT8> data = patterned(3);
    std::vector<T10Dif> guards = {{0x0001}, {0x0002}, {0xfffe}};
    NetSmallIov dataIov, difIov;
    memset(static_cast<void *>(&dataIov), 0, sizeof(dataIov));
    memset(static_cast<void *>(&difIov), 0, sizeof(difIov));
    netIov_Reset(&dataIov);
    netIov_Reset(&difIov);
    netIov_AddBuffer(&dataIov, data.data(), kLb, NET_IOV_BUF_TYPE__STATIC);
    netIov_AddBuffer(&dataIov, data.data() + kLb, 2 * kLb, NET_IOV_BUF_TYPE__STATIC);
    // Lengths are in bytes, so 2 is one guard and 4 is two, matching the data split of one and two
    // blocks.
    netIov_AddBuffer(&difIov, guards.data(), 2, NET_IOV_BUF_TYPE__STATIC);
    netIov_AddBuffer(&difIov, guards.data() + 1, 4, NET_IOV_BUF_TYPE__STATIC);

    std::string text = dumpText([&](FILE *pFile) {
        tgtDump_WriteIOIov(pFile, &dataIov, &difIov, 0xfeULL, 8, 3);
    });
    EXPECT_EQ(text, infoSection("fe", 8, 3) + difSection({0x0001}) + difSection({0x0002, 0xfffe}) + "Data:\r\n" +
                        blocks(data.data(), 0, 1) + "Data:\r\n" + blocks(data.data() + kLb, 1, 2));
    netIov_Destroy(&dataIov);
    netIov_Destroy(&difIov);
}

} // namespace
