/*
 * Checks how network addresses are compared by host and how they are built from raw IPv4 and IPv6
 * values. The helpers turn text into addresses, the parameterised test runs each pair through the
 * comparison in both orders, and the remaining tests cover null pointers and a refused address.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <string>

#include "mos_net.h"

namespace {

// The port defaults to 0 for cases where it plays no part.
NetAddress Ipv4(const char *pText, Port port = 0)
{
    IPV4 ip;
    EXPECT_EQ(inet_pton(AF_INET, pText, &ip), 1);
    NetAddress addr;
    EXPECT_EQ(netAddress_BuildFromIpv4(&addr, ip, port), MOS_RC__SUCCESS);
    return addr;
}

NetAddress Ipv6(const char *pText, Port port = 0)
{
    IPV6 ip;
    EXPECT_EQ(inet_pton(AF_INET6, pText, &ip), 1);
    NetAddress addr;
    EXPECT_EQ(netAddress_BuildFromIpv6(&addr, &ip, port), MOS_RC__SUCCESS);
    return addr;
}

// An address that was initialised but never built from an IP.
NetAddress None()
{
    NetAddress addr;
    netAddress_Init(&addr);
    return addr;
}

struct SimilarCase {
    const char *pName;
    NetAddress left;
    NetAddress right;
    BOOL bSimilar;
};

// Lets gtest name the pair in a failure instead of printing the struct's bytes.
void PrintTo(const SimilarCase &c, std::ostream *os)
{
    *os << c.pName;
}

class NetAddressSimilarTest : public testing::TestWithParam<SimilarCase> {};

TEST_P(NetAddressSimilarTest, ComparesHostsIgnoringPortsInBothOrders)
{
    const SimilarCase &c = GetParam();
    EXPECT_EQ(netAddress_IsSimilar(&c.left, &c.right), c.bSimilar);
    // Swapped because a pair may mix IPv4 with mapped IPv6, and the conversion has to work
    // whichever side holds which.
    EXPECT_EQ(netAddress_IsSimilar(&c.right, &c.left), c.bSimilar);
}

INSTANTIATE_TEST_SUITE_P(
    Pairs, NetAddressSimilarTest,
    testing::Values(SimilarCase{"SameIpv4OtherPort", Ipv4("10.0.0.1", 7072), Ipv4("10.0.0.1", 7073), TRUE},
                    SimilarCase{"OtherIpv4", Ipv4("10.0.0.1"), Ipv4("10.0.0.2"), FALSE},
                    SimilarCase{"Ipv4AndItsMappedIpv6", Ipv4("10.0.0.1"), Ipv6("::ffff:10.0.0.1"), TRUE},
                    SimilarCase{"Ipv4AndOtherMappedIpv6", Ipv4("10.0.0.1"), Ipv6("::ffff:10.0.0.2"), FALSE},
                    // The same last word without the mapping prefix is another host.
                    SimilarCase{"Ipv4AndUnmappedIpv6", Ipv4("10.0.0.1"), Ipv6("::10.0.0.1"), FALSE},
                    SimilarCase{"SameIpv6", Ipv6("fe80::1", 1), Ipv6("fe80::1", 2), TRUE},
                    SimilarCase{"OtherIpv6", Ipv6("fe80::1"), Ipv6("fe80::2"), FALSE},
                    SimilarCase{"TwoEmpty", None(), None(), TRUE},
                    SimilarCase{"EmptyAndIpv4", None(), Ipv4("10.0.0.1"), FALSE}));

TEST(NetAddressTest, NullIsSimilarToNothingButTheSamePointerIsAlways)
{
    NetAddress addr = Ipv4("192.168.1.1");
    // Null on either side gives false and is not dereferenced.
    EXPECT_FALSE(netAddress_IsSimilar(&addr, nullptr));
    EXPECT_FALSE(netAddress_IsSimilar(nullptr, &addr));
    EXPECT_TRUE(netAddress_IsSimilar(&addr, &addr));
}

TEST(NetAddressTest, ZeroIpv4IsRefusedAndLeavesTheAddressEmpty)
{
    // Starts out filled, so the empty type and port 0 below show that the refused build cleared
    // the old contents.
    NetAddress addr = Ipv4("10.0.0.1", 5);
    EXPECT_EQ(netAddress_BuildFromIpv4(&addr, 0, 7072), MOS_RC__INVALID);
    EXPECT_EQ(addr.type, NET_ADDRESS_TYPE__NONE);
    EXPECT_EQ(addr.port, 0);
}

} // namespace
