/*
 * Compares the 128-byte lead blocks that the layer builds with blocks that the raw client helpers
 * lay out independently. Connection, keep-alive, TLS request and response frames go through a
 * builder and are checked byte for byte. Tables of lengths and header words then go through the
 * choice of frame form, the wire length and the validity test. All of it works on local values,
 * without a socket or a running instance.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "net/net_frame.h"
#include "net_raw_client.h"

namespace {

Socket_Header headerOf(const rawnet::Lead &b)
{
    Socket_Header h;
    // Copying the bytes out avoids reading a byte buffer through a Socket_Header pointer, which
    // alignment and aliasing rules may forbid.
    memcpy(&h, b.data(), sizeof(h));
    return h;
}

TEST(NetFrame, ConnectionFrameMatchesTheLayoutByteForByte)
{
    const NetIdentifier id{0x11223344, 0x55667788};
    Socket_ExtendedHeader ext;
    netPath_BuildNewCon(&ext, 0x0000000100000002ull, NET_OWNER_TYPE__RUD, 0x01020003, &id);
    const rawnet::Lead expected = rawnet::newCon(0x0000000100000002ull, 0x3000, 0x01020003, 0x11223344, 0x55667788);
    EXPECT_EQ(memcmp(&ext, expected.data(), 128), 0);
    // The connection id travels low word first.
    const UINT8 idBytes[8] = {0x02, 0, 0, 0, 0x01, 0, 0, 0};
    EXPECT_EQ(memcmp(reinterpret_cast<UINT8 *>(&ext) + 4, idBytes, 8), 0);
    EXPECT_EQ(socketHeader_GetConId(&ext), 0x0000000100000002ull);
    EXPECT_EQ(socketHeader_GetOwnerType(&ext.header), (UINT32)NET_OWNER_TYPE__RUD);
}

TEST(NetFrame, KeepAliveSslRequestAndResponseMatchTheLayout)
{
    const NetIdentifier id{7, 9};
    Socket_ExtendedHeader ext;
    netPath_BuildKeepAlive(&ext, 0x05060007, &id);
    rawnet::Lead expected = rawnet::keepAlive(0x05060007, 7, 9);
    EXPECT_EQ(memcmp(&ext, expected.data(), 128), 0);

    // The same ext is built over again, so bytes left from the keep-alive would show up in the
    // comparison.
    netPath_BuildSslRequest(&ext);
    expected = rawnet::sslRequest();
    EXPECT_EQ(memcmp(&ext, expected.data(), 128), 0);

    netPath_BuildResponse(&ext, MOS_RC__NET_SECURITY_DISABLED_ON_SERVER);
    // Only three words are filled in; the zeroed rest demands that the builder leaves zeros
    // everywhere else.
    rawnet::Lead response{};
    rawnet::put32(response.data(), rawnet::kProp, 0x42890841u);
    rawnet::put32(response.data(), rawnet::kMsgId, 0x700);
    rawnet::put32(response.data(), rawnet::kChan, 432);
    EXPECT_EQ(memcmp(&ext, response.data(), 128), 0);
}

TEST(NetFrame, FormAndWireLengthFollowPayloadAndFirstBuffer)
{
    struct Case {
        UINT32 dataLen, firstLen;
        bool bShort;
        UINT32 inlineLen;
        UINT64 wireLen;
    };
    // A first buffer of at most 100 bytes selects the short form, which carries up to 100 bytes
    // inline even across buffers: 300 bytes starting with 60 give 128 + 200 = 328. A first buffer
    // of 101 puts nothing inline: 128 + 101 = 229.
    const Case cases[] = {
        {0, 0, false, 0, 128},     {1, 1, true, 1, 128},      {40, 40, true, 40, 128},
        {99, 99, true, 99, 128},   {100, 100, true, 100, 128}, {300, 100, true, 100, 328},
        {300, 60, true, 100, 328}, {101, 101, false, 0, 229},  {5000, 4096, false, 0, 5128},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "dataLen " << c.dataLen << " first " << c.firstLen);
        const NetPath_FrameForm form = netPath_ChooseForm(c.dataLen, c.firstLen);
        EXPECT_EQ(!!form.bShort, c.bShort);
        EXPECT_EQ(form.inlineLen, c.inlineLen);
        EXPECT_EQ(netPath_WireLen(form, c.dataLen), c.wireLen);
    }
}

TEST(NetFrame, ValidityTable)
{
    struct Case {
        const char *name;
        UINT32 prop, dataLen, inExt;
        bool bValid;
    };
    // The inline limits (at most 100, at most dataLen) don't apply to keep-alive and connection
    // frames; a keep-alive carries its sender's magic number in that slot.
    const Case cases[] = {
        {"data frame", 0x42890141, 40, 40, true},
        {"version 0xFF accepted", 0x428901FF, 0, 0, true},
        {"version 0x40 refused", 0x42890140, 0, 0, false},
        {"prefix 0x4288 refused", 0x42880141, 0, 0, false},
        {"inline 101 refused", 0x42890241, 500, 101, false},
        {"inline above dataLen refused", 0x42890241, 10, 11, false},
        {"inline 100 of 300", 0x42890241, 300, 100, true},
        {"keep-alive with any slot value", 0x42890641, 0, 0xDEADBEEF, true},
        {"connection frame with any length words", 0x42893441, 5, 0xFFFFFFFF, true},
        {"unknown type passes the test", 0x42890541, 10, 10, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        rawnet::Lead b{};
        rawnet::put32(b.data(), rawnet::kProp, c.prop);
        rawnet::put32(b.data(), rawnet::kDataLen, c.dataLen);
        rawnet::put32(b.data(), rawnet::kInExt, c.inExt);
        const Socket_Header h = headerOf(b);
        EXPECT_EQ(!!netPath_IsHeaderValid(&h), c.bValid);
    }
}

TEST(NetFrame, OwnerTypeNames)
{
    EXPECT_STREQ(NET_OWNER_TYPE__GET_STR(NET_OWNER_TYPE__TGT), "TGT");
    EXPECT_STREQ(NET_OWNER_TYPE__GET_STR(NET_OWNER_TYPE__RUD_S), "RUD_S");
    EXPECT_STREQ(NET_OWNER_TYPE__GET_STR(NET_OWNER_TYPE__WEX), "WEX");
    EXPECT_STREQ(NET_OWNER_TYPE__GET_STR(0x1234), "INVALID");
}

} // namespace
