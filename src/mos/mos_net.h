// Network addresses: the IPv4 or IPv6 address record with its port, and the
// comparisons that tell whether two records name the same peer. Nothing here
// keeps state or talks to the OS.
#pragma once

#include <cstddef>

#include "mos_rc.h"
#include "mos_types.h"

typedef enum NetAddressType : UINT32 {
    NET_ADDRESS_TYPE__NONE = 0,
    NET_ADDRESS_TYPE__IPV4 = 1,
    NET_ADDRESS_TYPE__IPV6 = 2,
    NET_ADDRESS_TYPE__LAST = 3,
} NetAddressType;

// An IPv4 address in network byte order: the same bytes as in a socket
// address (127.0.0.1 is the word 0x0100007F on this machine).
typedef UINT32 IPV4;

// The 16 bytes of an IPv6 address in network order, as four words.
typedef struct _IPV6 {
    UINT32 words[4];
} IPV6;

// Host byte order; 0 means no port.
typedef UINT16 Port;

#define NET__INVALID_PORT 0
// Word 3 of an IPv4-mapped IPv6 address ("::ffff:a.b.c.d") holds the IPv4 address.
#define NET__IPV6_EMBEDDED_IPV4_ADDR_INT_OFFSET 3

typedef struct _NetAddress {
    union {
        IPV4 ipv4Addr;
        IPV6 ipv6Addr; // the 12 bytes behind an IPv4 address are zero
    } addr;
    NetAddressType type; // NONE for an empty address
    Port port;
} NetAddress, *PNetAddress;

// Oscillation-counter descriptors carry the record to the manager.
static_assert(sizeof(NetAddress) == 24);
static_assert(offsetof(NetAddress, type) == 16);
static_assert(offsetof(NetAddress, port) == 20);

// All fields zero: type NONE, port 0.
void netAddress_Init(NetAddress *pAddr);
// An IPv4 address with a port; MOS_RC__INVALID (address left empty) for 0.
Mos_RC netAddress_BuildFromIpv4(NetAddress *pAddr, IPV4 ipv4, Port port);
// An IPv6 address with a port; always MOS_RC__SUCCESS.
Mos_RC netAddress_BuildFromIpv6(NetAddress *pAddr, const IPV6 *pIpv6, Port port);
// Address bytes of a type: 4 for IPV4, 16 for IPV6; any other type is a
// broken invariant.
UINT32 netAddress_GetAddrLen(NetAddressType addrType);
// TRUE for an IPv6 address whose first 12 bytes are ten zeros and two 0xFF.
BOOL netAddress_IsIPv4MappedIpv6Addr(const NetAddress *pAddr);
// TRUE when both name the same host, ports ignored: the same pointer; the
// same type and address bytes (two NONE addresses are similar); or an IPv4
// address and the same address mapped into IPv6, in either order. FALSE
// when either is NULL.
BOOL netAddress_IsSimilar(const NetAddress *pL, const NetAddress *pR);
