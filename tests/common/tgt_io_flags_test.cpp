// The data-path records against their layout tables, written byte by byte,
// and the trace form of the flag words.
#include "tgt_io_flags.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Little-endian writer of a 100-byte record laid out by hand.
class Bytes {
public:
    // Bytes that no Put touches stay zero, so a test also demands zeros in the parts of a record
    // it never sets. The write record's fields end at byte 56, which leaves bytes 56 to 99 to be
    // compared as zero.
    Bytes() : b_(TGT_IO_RECORD__BYTES, 0) {}
    // Stores the low size bytes of value, lowest first: 0x11121314 put at 8 with size 4 gives 14
    // 13 12 11 in bytes 8 to 11. The size must not exceed 8, since a shift by 64 bits is
    // undefined.
    void Put(size_t offset, UINT64 value, size_t size)
    {
        for (size_t i = 0; i < size; i++) {
            // at() throws when a field would run past the record, so a wrong offset fails the test
            // instead of writing outside the vector.
            b_.at(offset + i) = (UINT8)(value >> (8 * i));
        }
    }
    template <typename Record>
    void ExpectEq(const Record &record) const
    {
        // The memcmp below reads the full record length from the object, so a type of another size
        // must not compile.
        static_assert(sizeof(Record) == TGT_IO_RECORD__BYTES);
        EXPECT_EQ(0, memcmp(&record, b_.data(), TGT_IO_RECORD__BYTES));
    }

private:
    std::vector<UINT8> b_;
};

TEST(TgtIoRecords, CopyReasonsHaveTheirWireValues)
{
    // The last entry pins the number of reasons: adding one before COPY_TYPE__COUNT fails here
    // until the table is extended.
    const std::vector<std::pair<CombCopyReason, UINT32>> cases = {
        {COPY_TYPE__NONE, 0},
        {COPY_TYPE__MIGRATION, 1},
        {COPY_TYPE__FWD_REBUILD, 2},
        {COPY_TYPE__DEGRADED_BACK_REBUILD, 3},
        {COPY_TYPE__SCAN, 4},
        {COPY_TYPE__REVERSE_REBUILD, 5},
        {COPY_TYPE__NORM_BACK_REBUILD, 6},
        {COPY_TYPE__MAINT_REBUILD, 7},
        {COPY_TYPE__COUNT, 8},
    };
    for (const auto &[reason, value] : cases) {
        EXPECT_EQ((UINT32)reason, value);
    }
}

TEST(TgtIoRecords, IoWriteSecMatchesItsLayoutTable)
{
    // The empty braces zero the members not assigned below, as the whole-record comparison needs.
    TgtReq_IoWriteSec rec = {};
    rec.combId = 0x0102030405060708ull;
    rec.sizeInLbs = 0x11121314;
    rec.offsetInComb = 0x21222324;
    rec.combGenNum = 0x3132333435363738ull;
    rec.copyReason = COPY_TYPE__REVERSE_REBUILD;
    rec.devVto = {0x41424344, 0x51525354};
    rec.flags = TGT_IO_WR__SEC_DO_OBFUSCATE | TGT_IO_WR__T10DIF_ATTACHED;
    rec.volId = 0x6162636465666768ull;
    rec.bScanIncLocalFixesCounter = TRUE;
    rec.randId = 0x71727374;

    Bytes b;
    b.Put(0, 0x0102030405060708ull, 8);
    b.Put(8, 0x11121314, 4);
    b.Put(12, 0x21222324, 4);
    b.Put(16, 0x3132333435363738ull, 8);
    b.Put(24, 5, 4);
    b.Put(28, 0x41424344, 4);
    b.Put(32, 0x51525354, 4);
    // Two flags joined in one word: bits 0 and 2 give 0x5.
    b.Put(36, 0x5, 4);
    b.Put(40, 0x6162636465666768ull, 8);
    // The boolean fills four bytes, so randId starts at 52.
    b.Put(48, 1, 4);
    b.Put(52, 0x71727374, 4);
    b.ExpectEq(rec);
}

TEST(TgtIoRecords, IoReadAndTrimSecMatchTheirLayoutTables)
{
    TgtReq_IoRead rd = {};
    rd.combId = 0xA1;
    rd.sizeInLbs = 0xA2;
    rd.offsetInComb = 0xA3;
    rd.combGenNum = 0xA4;
    rd.volId = 0xA5;
    rd.volGenNum = 0xA6;
    // Top and low bits are both set, so a value cut to 32 bits would show.
    rd.scsiGenNum = 0x8000000000000007ull;
    rd.regKey = 0xA8;
    rd.flags = TGT_IO_RD__T10DIF_STRICT_VERIFY;
    Bytes b;
    b.Put(0, 0xA1, 8);
    b.Put(8, 0xA2, 4);
    b.Put(12, 0xA3, 4);
    b.Put(16, 0xA4, 8);
    b.Put(24, 0xA5, 8);
    b.Put(32, 0xA6, 8);
    b.Put(40, 0x8000000000000007ull, 8);
    b.Put(48, 0xA8, 8);
    b.Put(56, 0x10, 4);
    b.ExpectEq(rd);

    TgtReq_TrimSec ts = {};
    ts.combId = 0xB1;
    ts.combGenNum = 0xB2;
    ts.devVto = {0xB3, 0xB4};
    ts.offsetInComb = 0xB5;
    ts.randId = 0xB6;
    Bytes t;
    t.Put(0, 0xB1, 8);
    // Unlike in the other two records, the generation number comes directly after combId, ahead of
    // the offset.
    t.Put(8, 0xB2, 8);
    t.Put(16, 0xB3, 4);
    t.Put(20, 0xB4, 4);
    t.Put(24, 0xB5, 4);
    t.Put(28, 0xB6, 4);
    t.ExpectEq(ts);
}

TEST(TgtIoFlagsFmt, WriteWordsPrintTheirTagsInBitOrder)
{
    const std::vector<std::pair<UINT32, std::string>> cases = {
        {0x00, ""},
        {0x01, "Pri,"},
        {0x10, "T&S,"},
        {0x80, "TRM,"},
        {0x41, "Pri,NTH,"},
        {0xFF, "Pri,Thr,ZWr,ZPd,T&S,T10,NTH,TRM,"},
    };
    for (const auto &[word, text] : cases) {
        IoFlagsFmtStr out;
        // Filling the buffer first shows whether the formatter ends the text itself, even for word
        // 0, where nothing else is printed.
        memset(&out, 'x', sizeof(out));
        WrIoFlags flags;
        flags.word = word;
        EXPECT_EQ(std::string(tgtIoFlags_FmtWr(flags, &out)), text) << word;
    }
    IoFlagsFmtStr out;
    WrIoFlags all;
    all.word = 0xFF;
    // Eight tags of four characters, commas included, make 32, so the limit leaves out the
    // terminating null.
    EXPECT_EQ(strlen(tgtIoFlags_FmtWr(all, &out)), IO_FLAGS_FMT__MAX_CHARS);
}

TEST(TgtIoFlagsFmt, ReadWordsPrintTheirTags)
{
    // Tags are specific to the read word: its second bit prints Lcl, where the write word has Thr.
    const std::vector<std::pair<UINT32, std::string>> cases = {
        {0x0, ""},
        {0x2, "Lcl,"},
        {0xF, "Pri,Lcl,T10,IIE,"},
    };
    for (const auto &[word, text] : cases) {
        IoFlagsFmtStr out;
        RdIoFlags flags;
        flags.word = word;
        EXPECT_EQ(std::string(tgtIoFlags_FmtRd(flags, &out)), text) << word;
    }
}

} // namespace
