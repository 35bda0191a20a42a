/*
 * Builds address records and compares them by host. The builders clear the whole record before
 * filling it, so no stale bytes remain behind a short IPv4 address. Comparison looks at the
 * address bytes for records of one type, and at the embedded IPv4 word when the types differ.
 */
#include "mos_net.h"

#include <cstring>

#include "mos_assert.h"

void netAddress_Init(NetAddress *pAddr)
{
    memset(pAddr, 0, sizeof(*pAddr));
}

Mos_RC netAddress_BuildFromIpv4(NetAddress *pAddr, IPV4 ipv4, Port port)
{
    netAddress_Init(pAddr);
    if (ipv4 == 0) {
        return MOS_RC__INVALID;
    }
    pAddr->addr.ipv4Addr = ipv4;
    pAddr->type = NET_ADDRESS_TYPE__IPV4;
    pAddr->port = port;
    return MOS_RC__SUCCESS;
}

// Unlike the IPv4 builder, accepts an all-zero address and still marks the record as IPv6.
Mos_RC netAddress_BuildFromIpv6(NetAddress *pAddr, const IPV6 *pIpv6, Port port)
{
    netAddress_Init(pAddr);
    pAddr->addr.ipv6Addr = *pIpv6;
    pAddr->type = NET_ADDRESS_TYPE__IPV6;
    pAddr->port = port;
    return MOS_RC__SUCCESS;
}

UINT32 netAddress_GetAddrLen(NetAddressType addrType)
{
    switch (addrType) {
    case NET_ADDRESS_TYPE__IPV4:
        return sizeof(IPV4);
    case NET_ADDRESS_TYPE__IPV6:
        return sizeof(IPV6);
    default:
        MOS_PANIC("address type without an address length");
    }
}

BOOL netAddress_IsIPv4MappedIpv6Addr(const NetAddress *pAddr)
{
    static const UINT8 kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (pAddr->type != NET_ADDRESS_TYPE__IPV6) {
        return FALSE;
    }
    return memcmp(&pAddr->addr.ipv6Addr, kMappedPrefix, sizeof(kMappedPrefix)) == 0 ? TRUE : FALSE;
}

// An IPv4 address against an IPv6 one that may carry it mapped.
static BOOL netAddress_IsMappedSame(const NetAddress *pIpv4, const NetAddress *pIpv6)
{
    return netAddress_IsIPv4MappedIpv6Addr(pIpv6) &&
                   pIpv6->addr.ipv6Addr.words[NET__IPV6_EMBEDDED_IPV4_ADDR_INT_OFFSET] == pIpv4->addr.ipv4Addr
               ? TRUE
               : FALSE;
}

BOOL netAddress_IsSimilar(const NetAddress *pL, const NetAddress *pR)
{
    // Runs ahead of the null check, so two null pointers count as similar.
    if (pL == pR) {
        return TRUE;
    }
    if (pL == nullptr || pR == nullptr) {
        return FALSE;
    }
    if (pL->type == pR->type) {
        // Has to be answered here, because netAddress_GetAddrLen panics for NONE.
        if (pL->type == NET_ADDRESS_TYPE__NONE) {
            return TRUE;
        }
        return memcmp(&pL->addr, &pR->addr, netAddress_GetAddrLen(pL->type)) == 0 ? TRUE : FALSE;
    }
    if (pL->type == NET_ADDRESS_TYPE__IPV4 && pR->type == NET_ADDRESS_TYPE__IPV6) {
        return netAddress_IsMappedSame(pL, pR);
    }
    if (pL->type == NET_ADDRESS_TYPE__IPV6 && pR->type == NET_ADDRESS_TYPE__IPV4) {
        return netAddress_IsMappedSame(pR, pL);
    }
    return FALSE;
}
