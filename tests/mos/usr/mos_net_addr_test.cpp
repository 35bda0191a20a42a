/*
 * Checks how IPv4 and IPv6 addresses are built, classified, printed, compared and converted, in
 * two forms: NetAddress, which carries a port, and PackedNetAddress, a 17-byte hash key without
 * one. Tests start mainly from text, through Parse or the build functions, and read the result
 * back as text, raw bytes or socket addresses. Outputs are filled with a nonzero pattern where
 * leftover bytes matter, so a field that was not written shows up. Bad input is expected to give a
 * return code and an empty address, while the misuse in the last test ends the process.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <sys/un.h>
#include <thread>

#include "usr/mos_net_addr.h"

namespace {

// 7072 is 0x1BA0; its two bytes differ, so a port left in the wrong byte order cannot pass
// unnoticed.
const Port kPort = 7072;

// For text that has to parse. A failure is recorded but does not stop the test, which then goes on
// with whatever the build left in addr.
NetAddress Parse(const char *pText, Port port = kPort)
{
    NetAddress addr;
    EXPECT_EQ(netAddress_BuildFromString(&addr, pText, port), MOS_RC__SUCCESS) << pText;
    return addr;
}

// Copies the characters at once, so the result no longer depends on the storage behind
// netAddress_ToStr.
std::string Text(const NetAddress &addr)
{
    return netAddress_ToStr(&addr);
}

// One input text and what each function has to answer for it. After a refused text the type is
// NONE and the printed form is "INVALID".
struct ParseCase {
    const char *pText;
    Mos_RC rc;
    NetAddressType type;
    BOOL bValidAddr;
    BOOL bLocalHost;
    const char *pStr;       // netAddress_ToStr
    const char *pActualStr; // netAddress_ToActualStr; NULL: fails
    // Differs from rc for "::" alone, which a NetAddress can hold but the packed form refuses.
    Mos_RC packedRc;
};

const ParseCase kParseCases[] = {
    {"10.0.0.1", MOS_RC__SUCCESS, NET_ADDRESS_TYPE__IPV4, TRUE, FALSE, "10.0.0.1", "10.0.0.1", MOS_RC__SUCCESS},
    {"127.0.0.1", MOS_RC__SUCCESS, NET_ADDRESS_TYPE__IPV4, TRUE, TRUE, "127.0.0.1", "127.0.0.1", MOS_RC__SUCCESS},
    {"127.0.0.2", MOS_RC__SUCCESS, NET_ADDRESS_TYPE__IPV4, TRUE, FALSE, "127.0.0.2", "127.0.0.2", MOS_RC__SUCCESS},
    {"::1", MOS_RC__SUCCESS, NET_ADDRESS_TYPE__IPV6, TRUE, TRUE, "::1", "::1", MOS_RC__SUCCESS},
    {"::ffff:127.0.0.1", MOS_RC__SUCCESS, NET_ADDRESS_TYPE__IPV6, TRUE, TRUE, "127.0.0.1", "::ffff:127.0.0.1",
     MOS_RC__SUCCESS},
    {"::ffff:10.0.0.1", MOS_RC__SUCCESS, NET_ADDRESS_TYPE__IPV6, TRUE, FALSE, "10.0.0.1", "::ffff:10.0.0.1",
     MOS_RC__SUCCESS},
    // Not mapped: the prefix must be ten zero bytes and two 0xFF bytes.
    {"::1:ffff:7f00:1", MOS_RC__SUCCESS, NET_ADDRESS_TYPE__IPV6, TRUE, FALSE, "::1:ffff:7f00:1", "::1:ffff:7f00:1",
     MOS_RC__SUCCESS},
    {"fd00::2", MOS_RC__SUCCESS, NET_ADDRESS_TYPE__IPV6, TRUE, FALSE, "fd00::2", "fd00::2", MOS_RC__SUCCESS},
    // The any-addresses parse but are no peer; an IPv4 0 is refused outright.
    {"::", MOS_RC__SUCCESS, NET_ADDRESS_TYPE__IPV6, FALSE, FALSE, "INVALID", nullptr, MOS_RC__INVALID},
    {"0.0.0.0", MOS_RC__INVALID, NET_ADDRESS_TYPE__NONE, FALSE, FALSE, "INVALID", nullptr, MOS_RC__INVALID},
    // Numeric text only.
    {"localhost", MOS_RC__INVALID, NET_ADDRESS_TYPE__NONE, FALSE, FALSE, "INVALID", nullptr, MOS_RC__INVALID},
    {"300.1.1.1", MOS_RC__INVALID, NET_ADDRESS_TYPE__NONE, FALSE, FALSE, "INVALID", nullptr, MOS_RC__INVALID},
    {"1::2::3", MOS_RC__INVALID, NET_ADDRESS_TYPE__NONE, FALSE, FALSE, "INVALID", nullptr, MOS_RC__INVALID},
    {"", MOS_RC__INVALID, NET_ADDRESS_TYPE__NONE, FALSE, FALSE, "INVALID", nullptr, MOS_RC__INVALID},
};

TEST(NetAddressTest, TextParsesTestsAndPrintsAsTheTableSays)
{
    for (const ParseCase &c : kParseCases) {
        SCOPED_TRACE(c.pText);
        NetAddress addr;
        // A refused text must clear the address. On zeroed memory a build that merely returned an
        // error would look the same.
        memset(&addr, 0x5A, sizeof(addr));
        EXPECT_EQ(netAddress_BuildFromString(&addr, c.pText, kPort), c.rc);
        EXPECT_EQ(netAddress_GetType(&addr), c.type);
        // "::" parses and therefore keeps the port even though it is no valid peer; refused texts
        // leave 0.
        EXPECT_EQ(netAddress_GetPort(&addr), c.rc == MOS_RC__SUCCESS ? kPort : 0);
        EXPECT_EQ(netAddress_IsValidAddr(&addr), c.bValidAddr);
        // Equal to the check above only because kPort is a usable port; the next test separates
        // the two.
        EXPECT_EQ(netAddress_IsValid(&addr), c.bValidAddr);
        EXPECT_EQ(netAddress_IsLocalHost(&addr), c.bLocalHost);
        EXPECT_EQ(Text(addr), c.pStr);
        const char *pActual = netAddress_ToActualStr(&addr);
        if (c.pActualStr == nullptr) {
            EXPECT_EQ(pActual, nullptr);
        } else {
            ASSERT_NE(pActual, nullptr);
            EXPECT_STREQ(pActual, c.pActualStr);
        }
        NetAddrString copy;
        // The copy reports INVALID and still writes the word "INVALID", so the buffer can be
        // printed whatever the result.
        EXPECT_EQ(netAddress_ToStrCopy(&addr, copy), c.bValidAddr ? MOS_RC__SUCCESS : MOS_RC__INVALID);
        EXPECT_STREQ(copy, c.pStr);

        PackedNetAddress packed;
        EXPECT_EQ(packedNetAddress_BuildFromString(&packed, c.pText), c.packedRc);
        if (c.packedRc == MOS_RC__SUCCESS) {
            // Packing the text directly and going through a NetAddress must give the same 17
            // bytes, or one peer could end up under two keys.
            PackedNetAddress fromAddr;
            netAddress_GetPacked(&addr, &fromAddr);
            EXPECT_EQ(memcmp(&packed, &fromAddr, sizeof(packed)), 0);
            EXPECT_EQ(packedNetAddress_ToStrCopy(&packed, copy), MOS_RC__SUCCESS);
            EXPECT_STREQ(copy, c.pStr);
        } else {
            EXPECT_EQ(packed.type, NET_ADDRESS_TYPE__NONE);
        }
    }
}

TEST(NetAddressTest, AddressWithoutPortIsNoEndpoint)
{
    // NET__INVALID_PORT is accepted when building. The address test ignores it and the endpoint
    // test does not.
    NetAddress addr = Parse("10.0.0.1", NET__INVALID_PORT);
    EXPECT_TRUE(netAddress_IsValidAddr(&addr));
    EXPECT_FALSE(netAddress_IsValid(&addr));
    EXPECT_FALSE(netAddress_IsValidAddr(nullptr));
}

TEST(NetAddressTest, ZeroIpv4IsRefusedAndLeavesAnEmptyAddress)
{
    // Starts from a valid address, so the refused build has to wipe it.
    NetAddress addr = Parse("10.0.0.1");
    EXPECT_EQ(netAddress_BuildFromIpv4(&addr, 0, kPort), MOS_RC__INVALID);
    EXPECT_EQ(netAddress_GetType(&addr), NET_ADDRESS_TYPE__NONE);
    EXPECT_EQ(netAddress_GetPort(&addr), 0);
    NetAddress empty;
    netAddress_Init(&empty);
    // Compares the whole record, so no part of the old address or port may remain behind the
    // cleared type.
    EXPECT_EQ(memcmp(&addr, &empty, sizeof(addr)), 0);

    PackedNetAddress packed;
    EXPECT_EQ(packedNetAddress_BuildFromIpv4(&packed, 0), MOS_RC__INVALID);
    // The packed form refuses both any-addresses, while a NetAddress can hold the IPv6 one.
    EXPECT_EQ(packedNetAddress_BuildFromIpv6(&packed, &NET_IPV6_ADDR_ANY), MOS_RC__INVALID);
    EXPECT_EQ(packed.type, NET_ADDRESS_TYPE__NONE);
}

// Addresses are kept in network byte order and the words are read on a little-endian host. The
// last four bytes of ::1 are 00 00 00 01, which read as 0x01000000. Bytes 8 to 11 of a mapped
// address are 00 00 FF FF, which read as 0xFFFF0000.
TEST(NetAddressTest, WellKnownWordsMatchTheSocketBytes)
{
    NetAddress loop4 = Parse("127.0.0.1");
    EXPECT_EQ(netAddress_GetIpv4(&loop4), NET__IPV4_LOOPBACK_ADDR);
    EXPECT_EQ(netAddress_GetIpv4(&loop4), htonl(INADDR_LOOPBACK));

    NetAddress loop6 = Parse("::1");
    const IPV6 *pIpv6 = netAddress_GetIpv6(&loop6);
    EXPECT_EQ(pIpv6->words[0], 0u);
    EXPECT_EQ(pIpv6->words[3], 0x01000000u);

    NetAddress mapped = Parse("::ffff:10.0.0.1");
    EXPECT_TRUE(netAddress_IsIPv4MappedIpv6Addr(&mapped));
    EXPECT_EQ(netAddress_GetIpv6(&mapped)->words[2], 0xFFFF0000u);
    NetAddress plain = Parse("10.0.0.1");
    EXPECT_EQ(*netAddress_GetInnerIPv4MappedAddr(&mapped), netAddress_GetIpv4(&plain));
    EXPECT_EQ(netAddress_GetPortInNetOrder(&mapped), htons(kPort));
}

// The packed record is a hash key; built here byte by byte from its layout.
TEST(PackedNetAddressTest, LayoutIsSeventeenBytesAddressThenType)
{
    // An IPv4 address fills the first 4 bytes, the next 12 are zero, and the type stands in the
    // last byte: 1 for IPv4, 2 for IPv6, 0 for none.
    const UINT8 expectV4[17] = {10, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    const UINT8 expectV6[17] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 2};
    const UINT8 expectNone[17] = {};
    struct {
        const char *pText;
        const UINT8 *pExpect;
    } cases[] = {{"10.0.0.1", expectV4}, {"2001:db8::1", expectV6}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.pText);
        PackedNetAddress packed;
        // The 12 unused bytes of an IPv4 record have to be written as zero; the pattern shows them
        // if they are skipped.
        memset(&packed, 0xEE, sizeof(packed));
        ASSERT_EQ(packedNetAddress_BuildFromString(&packed, c.pText), MOS_RC__SUCCESS);
        EXPECT_EQ(memcmp(&packed, c.pExpect, 17), 0);

        NetAddress addr = Parse(c.pText);
        // Filled again, since otherwise the bytes of the first build would hide what this second
        // route leaves out.
        memset(&packed, 0xEE, sizeof(packed));
        netAddress_GetPacked(&addr, &packed);
        EXPECT_EQ(memcmp(&packed, c.pExpect, 17), 0) << "the port is not part of it";

        NetAddress back;
        // The way back starts from the handwritten bytes, so it does not depend on the packing
        // code. The port comes from the caller because the record has none.
        netAddress_BuildFromPacked(&back, reinterpret_cast<const PackedNetAddress *>(c.pExpect), kPort);
        EXPECT_TRUE(netAddress_IsEqual(&back, &addr));
    }
    NetAddress none;
    netAddress_Init(&none);
    PackedNetAddress packed;
    memset(&packed, 0xEE, sizeof(packed));
    netAddress_GetPacked(&none, &packed);
    EXPECT_EQ(memcmp(&packed, expectNone, 17), 0);
    // Starts with a valid address, which unpacking has to replace. Type NONE gives an empty
    // address that still takes the port, unlike an unknown type, which is refused.
    NetAddress back = Parse("10.0.0.1");
    netAddress_BuildFromPacked(&back, &packed, kPort);
    EXPECT_EQ(netAddress_GetType(&back), NET_ADDRESS_TYPE__NONE);
    EXPECT_EQ(netAddress_GetPort(&back), kPort);
    EXPECT_FALSE(netAddress_IsValidAddr(&back));
}

// Two endpoints and how they compare. Equal needs the same type, address and port; similar drops
// the port and treats an IPv4 address and its mapped IPv6 form as one.
struct PairCase {
    const char *pLeft;
    Port leftPort;
    const char *pRight;
    Port rightPort;
    BOOL bSimilar;
    BOOL bEqual;
};

const PairCase kPairCases[] = {
    {"10.0.0.1", 1, "10.0.0.1", 1, TRUE, TRUE},
    {"10.0.0.1", 1, "10.0.0.1", 2, TRUE, FALSE},
    {"10.0.0.1", 1, "::ffff:10.0.0.1", 1, TRUE, FALSE},
    {"10.0.0.1", 1, "::ffff:10.0.0.2", 1, FALSE, FALSE},
    {"10.0.0.1", 1, "10.0.0.2", 1, FALSE, FALSE},
    {"::ffff:10.0.0.1", 1, "::ffff:10.0.0.1", 7, TRUE, FALSE},
    {"::1", 1, "::1", 1, TRUE, TRUE},
    {"::1", 1, "::2", 1, FALSE, FALSE},
    {"::1", 1, "127.0.0.1", 1, FALSE, FALSE},
    {"fd00::a00:1", 1, "10.0.0.1", 1, FALSE, FALSE}, // the last word alone does not make it mapped
};

TEST(NetAddressTest, SimilarIgnoresPortAndIpv4MappingEqualDoesNot)
{
    for (const PairCase &c : kPairCases) {
        SCOPED_TRACE(std::string(c.pLeft) + " vs " + c.pRight);
        NetAddress l = Parse(c.pLeft, c.leftPort);
        NetAddress r = Parse(c.pRight, c.rightPort);
        EXPECT_EQ(netAddress_IsSimilar(&l, &r), c.bSimilar);
        // Asked in both directions, because a mapped address may stand on either side.
        EXPECT_EQ(netAddress_IsSimilar(&r, &l), c.bSimilar);
        EXPECT_EQ(netAddress_IsEqual(&l, &r), c.bEqual);
        EXPECT_EQ(netAddress_IsEqual(&r, &l), c.bEqual);

        // As hash keys: similar addresses are one key.
        PackedNetAddress pl;
        PackedNetAddress pr;
        netAddress_GetPacked(&l, &pl);
        netAddress_GetPacked(&r, &pr);
        // Hash functions take a key as a number that holds the record's address, so both records
        // must stay alive during the call.
        EXPECT_EQ(packedNetAddress_CompareFunc((UINT64)&pl, (UINT64)&pr, 0), c.bSimilar);
        // Keys that compare as the same must fall into the same bucket, or a lookup would miss the
        // entry. Different keys may share a bucket, so nothing is asked of them.
        if (c.bSimilar) {
            // One power of two and two other counts, so both kinds of bucket number are covered.
            for (UINT64 buckets : {7ULL, 256ULL, 1000003ULL}) {
                EXPECT_EQ(packedNetAddress_HashFunc((UINT64)&pl, buckets),
                          packedNetAddress_HashFunc((UINT64)&pr, buckets));
            }
        }
    }
}

TEST(NetAddressTest, EmptyAndMissingAddressesCompare)
{
    NetAddress a;
    NetAddress b;
    netAddress_Init(&a);
    netAddress_Init(&b);
    // Two empty addresses with different ports are similar but not equal, just like filled ones.
    b.port = 5;
    NetAddress v4 = Parse("10.0.0.1");
    EXPECT_TRUE(netAddress_IsSimilar(&a, &b));
    EXPECT_FALSE(netAddress_IsEqual(&a, &b));
    EXPECT_FALSE(netAddress_IsSimilar(&a, &v4));
    EXPECT_FALSE(netAddress_IsSimilar(&v4, &a));
    // A null pointer matches no address, while two null pointers count as equal.
    EXPECT_FALSE(netAddress_IsSimilar(nullptr, &v4));
    EXPECT_FALSE(netAddress_IsEqual(&v4, nullptr));
    EXPECT_TRUE(netAddress_IsEqual(nullptr, nullptr));
}

TEST(NetAddressTest, Ipv6HashSumWrapsWithinBuckets)
{
    PackedNetAddress packed;
    ASSERT_EQ(packedNetAddress_BuildFromString(&packed, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"), MOS_RC__SUCCESS);
    // Four words of 0xFFFFFFFF sum to 0xFFFFFFFC in 32 bits.
    EXPECT_EQ(packedNetAddress_HashFunc((UINT64)&packed, 1000), 0xFFFFFFFCu % 1000);
    EXPECT_LT(packedNetAddress_HashFunc((UINT64)&packed, 13), 13u);
}

TEST(NetAddressTest, TextOfEachThreadStaysItsOwn)
{
    NetAddress here = Parse("10.0.0.1");
    // The pointer is taken before the other thread prints and read after it has ended. With one
    // buffer for all threads it would then show "fd00::2".
    const char *pMine = netAddress_ToStr(&here);
    std::string theirs;
    std::thread other([&] {
        NetAddress there = Parse("fd00::2");
        // Copied inside the thread, since storage that belongs to a thread ends with it.
        theirs = netAddress_ToStr(&there);
    });
    other.join();
    EXPECT_EQ(theirs, "fd00::2");
    EXPECT_STREQ(pMine, "10.0.0.1");
}

TEST(NetAddressTest, TooSmallBufferGivesTerminatedInvalidText)
{
    NetAddress addr = Parse("10.0.0.1");
    char buf[8];
    EXPECT_EQ(netAddress_ToStrCopyBuf(&addr, buf, sizeof(buf), FALSE), MOS_RC__ERROR);
    EXPECT_LT(strlen(buf), sizeof(buf));
    // Asks whether buf is a beginning of "INVALID", so a shortened word passes but part of the
    // address does not.
    EXPECT_EQ(std::string("INVALID").rfind(buf, 0), 0u) << buf;

    char exact[9];
    EXPECT_EQ(netAddress_ToStrCopyBuf(&addr, exact, sizeof(exact), FALSE), MOS_RC__SUCCESS);
    EXPECT_STREQ(exact, "10.0.0.1");
}

TEST(NetAddressTest, AnyAndListenerAddressesPerFamily)
{
    // NONE and LAST lie just outside the two real families and must be refused by both functions.
    struct {
        NetAddressType type;
        Mos_RC rc;
        const char *pListener;
    } cases[] = {
        {NET_ADDRESS_TYPE__IPV4, MOS_RC__SUCCESS, "127.0.0.1"},
        {NET_ADDRESS_TYPE__IPV6, MOS_RC__SUCCESS, "::1"},
        {NET_ADDRESS_TYPE__NONE, MOS_RC__INVALID, nullptr},
        {NET_ADDRESS_TYPE__LAST, MOS_RC__INVALID, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(NET_ADDRESS_TYPE__GET_STR(c.type));
        NetAddress any;
        EXPECT_EQ(netAddress_BuildAnyAddr(&any, c.type, kPort), c.rc);
        NetAddress listener;
        EXPECT_EQ(netAddress_BuildIpListener(c.type, &listener, kPort), c.rc);
        // After a refusal only the return code is checked, not what was left in the two addresses.
        if (c.rc != MOS_RC__SUCCESS) {
            continue;
        }
        EXPECT_EQ(netAddress_GetType(&any), c.type);
        EXPECT_EQ(netAddress_GetPort(&any), kPort);
        // An any-address has its type and port set but is still no valid peer; the listener
        // address is the loopback of its family.
        EXPECT_FALSE(netAddress_IsValidAddr(&any));
        EXPECT_TRUE(netAddress_IsLocalHost(&listener));
        EXPECT_EQ(netAddress_GetPort(&listener), kPort);
        EXPECT_EQ(Text(listener), c.pListener);
    }
}

TEST(NetAddressTest, HostNamesResolveOnlyWhenAsked)
{
    NetAddress addr;
    // The numeric parser refuses a name that the resolving call below accepts.
    EXPECT_EQ(netAddress_BuildFromString(&addr, "localhost", kPort), MOS_RC__INVALID);
    ASSERT_EQ(netAddress_BuildFromNameString(&addr, "localhost", kPort), MOS_RC__SUCCESS);
    EXPECT_TRUE(netAddress_IsLocalHost(&addr));
    EXPECT_EQ(netAddress_GetPort(&addr), kPort);
    PackedNetAddress packed;
    ASSERT_EQ(packedNetAddress_BuildFromNameString(&packed, "localhost"), MOS_RC__SUCCESS);
    NetAddress fromPacked;
    netAddress_BuildFromPacked(&fromPacked, &packed, kPort);
    EXPECT_TRUE(netAddress_IsLocalHost(&fromPacked));
}

TEST(NetAddressTest, Ipv4ListConvertsUpToItsFirstZero)
{
    const IPV4 ips[4] = {inet_addr("10.0.0.1"), inet_addr("10.0.0.2"), 0, inet_addr("10.0.0.4")};
    PackedNetAddress packed[4];
    memset(packed, 0xAA, sizeof(packed));
    netAddress_ConvertIPV4ArrToPackedArray(ips, 4, packed, 4);
    NetAddrString text;
    EXPECT_EQ(packedNetAddress_ToStrCopy(&packed[0], text), MOS_RC__SUCCESS);
    EXPECT_STREQ(text, "10.0.0.1");
    EXPECT_EQ(packedNetAddress_ToStrCopy(&packed[1], text), MOS_RC__SUCCESS);
    EXPECT_STREQ(text, "10.0.0.2");
    // The third and fourth records have to be cleared, not left with the 0xAA pattern.
    const UINT8 zero[2 * sizeof(PackedNetAddress)] = {};
    EXPECT_EQ(memcmp(&packed[2], zero, sizeof(zero)), 0) << "nothing after the first 0 counts";
}

TEST(NetAddressTest, SocketAddressesRoundTripWithPortInNetworkOrder)
{
    // The lengths are the sizes of sockaddr_in and sockaddr_in6. A mapped address stays an IPv6
    // socket address and is not turned into AF_INET.
    struct {
        const char *pText;
        int family;
        socklen_t len;
    } cases[] = {{"10.0.0.1", AF_INET, 16}, {"fd00::2", AF_INET6, 28}, {"::ffff:10.0.0.1", AF_INET6, 28}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.pText);
        NetAddress addr = Parse(c.pText, 0x1BA0);
        sockaddr_storage storage;
        // The pattern would show in the flow and scope fields if the conversion did not set them.
        memset(&storage, 0xEE, sizeof(storage));
        socklen_t len = 0;
        ASSERT_EQ(NetAddress_ToSockAddr(&addr, &storage, &len, TRUE), MOS_RC__SUCCESS);
        EXPECT_EQ(len, c.len);
        EXPECT_EQ(storage.ss_family, c.family);
        const UINT8 *pBytes = reinterpret_cast<const UINT8 *>(&storage);
        // In both families the port takes bytes 2 and 3 with the high byte first, so 0x1BA0 is
        // stored as 1B A0.
        EXPECT_EQ(pBytes[2], 0x1B);
        EXPECT_EQ(pBytes[3], 0xA0);
        if (c.family == AF_INET6) {
            const sockaddr_in6 *pIn6 = reinterpret_cast<const sockaddr_in6 *>(&storage);
            EXPECT_EQ(pIn6->sin6_flowinfo, 0u);
            EXPECT_EQ(pIn6->sin6_scope_id, 0u);
        }
        NetAddress back;
        ASSERT_TRUE(mosNet_GetAddressFromSockaddr(reinterpret_cast<const sockaddr *>(&storage), &back));
        // Equality includes type and port, so the way back has to restore the host byte order of
        // the port as well.
        EXPECT_TRUE(netAddress_IsEqual(&back, &addr));
    }
}

TEST(NetAddressTest, SocketAddressRefusesWhatCannotBeConnected)
{
    sockaddr_storage storage;
    socklen_t len;
    NetAddress noPort = Parse("10.0.0.1", NET__INVALID_PORT);
    // With the last argument TRUE a missing port is refused; with FALSE the same address converts.
    // Null outputs and an empty address are refused even then.
    EXPECT_EQ(NetAddress_ToSockAddr(&noPort, &storage, &len, TRUE), MOS_RC__INVALID);
    EXPECT_EQ(NetAddress_ToSockAddr(&noPort, &storage, &len, FALSE), MOS_RC__SUCCESS);
    EXPECT_EQ(NetAddress_ToSockAddr(&noPort, nullptr, &len, FALSE), MOS_RC__INVALID);
    EXPECT_EQ(NetAddress_ToSockAddr(&noPort, &storage, nullptr, FALSE), MOS_RC__INVALID);
    NetAddress none;
    netAddress_Init(&none);
    EXPECT_EQ(NetAddress_ToSockAddr(&none, &storage, &len, FALSE), MOS_RC__INVALID);

    // A Unix socket address has no IP address to return, so the call answers false.
    sockaddr_un unixAddr;
    memset(&unixAddr, 0, sizeof(unixAddr));
    unixAddr.sun_family = AF_UNIX;
    NetAddress out;
    EXPECT_FALSE(mosNet_GetAddressFromSockaddr(reinterpret_cast<const sockaddr *>(&unixAddr), &out));
}

TEST(NetAddressTest, FamiliesConvertBothWays)
{
    EXPECT_EQ(netAddress_AddressTypeToAddressFamily(NET_ADDRESS_TYPE__IPV4), AF_INET);
    EXPECT_EQ(netAddress_AddressTypeToAddressFamily(NET_ADDRESS_TYPE__IPV6), AF_INET6);
    // Each type goes to a socket type and a family and then back. A new family has to be added to
    // all of these conversions, or the round trip breaks here.
    for (NetAddressType type : NET_ORDERED_ADDR_TYPES) {
        NetSocketType sockType = netAddress_AddressTypeToSocketType(type);
        int family = netAddress_SocketTypeToAddressFamily(sockType);
        EXPECT_EQ(family, netAddress_AddressTypeToAddressFamily(type));
        EXPECT_EQ(netAddress_AddressFamilyToSocketType(family), sockType);
        EXPECT_EQ(netAddress_SocketTypeToAddressType(sockType), type);
    }
    EXPECT_EQ(netAddress_GetAddrLen(NET_ADDRESS_TYPE__IPV4), 4u);
    EXPECT_EQ(netAddress_GetAddrLen(NET_ADDRESS_TYPE__IPV6), 16u);
    EXPECT_STREQ(NET_ADDRESS_TYPE__GET_STR(NET_ADDRESS_TYPE__IPV6), "IPV6");
    // 3 is the number after IPV6; a type outside the named ones still gets printable text.
    EXPECT_STREQ(NET_ADDRESS_TYPE__GET_STR(3), "UNKNOWN");
}

// The type byte of a packed address comes from manager and peer records.
TEST(NetAddressTest, PackedAddressOfUnknownTypeIsRefused)
{
    for (UINT8 type : {(UINT8)NET_ADDRESS_TYPE__LAST, (UINT8)0x7F, (UINT8)0xFF}) {
        SCOPED_TRACE((int)type);
        PackedNetAddress packed;
        // Nonzero address bytes leave the type as the only reason to refuse the record.
        memset(&packed, 0x11, sizeof(packed));
        packed.type = type;
        // Starts valid, so a refused record must also reset the target and not leave the old peer
        // in it.
        NetAddress addr = Parse("10.0.0.1");
        EXPECT_EQ(netAddress_BuildFromPacked(&addr, &packed, kPort), MOS_RC__INVALID);
        EXPECT_EQ(netAddress_GetType(&addr), NET_ADDRESS_TYPE__NONE);
        NetAddrString text;
        EXPECT_EQ(packedNetAddress_ToStrCopy(&packed, text), MOS_RC__INVALID);
        // A record of unknown type does not even match itself.
        EXPECT_FALSE(packedNetAddress_CompareFunc((UINT64)&packed, (UINT64)&packed, 0));
    }
}

// Each statement runs in a child process that must exit with 255. Hashing an unknown type is fatal
// although comparing one just answers false, so a record from outside has to be checked before it
// is used as a key. Likewise the IPv4 getter may be called only after the type is known.
TEST(NetAddressDeathTest, MisuseIsABrokenInvariant)
{
    PackedNetAddress badType = {};
    badType.type = NET_ADDRESS_TYPE__LAST;
    EXPECT_EXIT(packedNetAddress_HashFunc((UINT64)&badType, 256), testing::ExitedWithCode(255), "");
    NetAddress v6 = Parse("::1");
    EXPECT_EXIT(netAddress_GetIpv4(&v6), testing::ExitedWithCode(255), "");
    EXPECT_EXIT(netAddress_AddressFamilyToSocketType(AF_UNIX), testing::ExitedWithCode(255), "");
}

} // namespace
