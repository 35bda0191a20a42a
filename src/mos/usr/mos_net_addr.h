// Network addresses: IPv4 and IPv6 with a port (NetAddress), the 17-byte
// packed form without port that keys address hash tables
// (PackedNetAddress), building them from numbers, text and socket
// addresses, testing, comparing, hashing and printing them.
//
// An IPv4 address and the same address mapped into IPv6 ("::ffff:a.b.c.d")
// are one peer: they compare similar, hash to one bucket and print alike.
// Nothing here locks; an address record is guarded by its owner.
#pragma once

#include <array>
#include <cstddef>
#include <sys/socket.h>

#include "mos_rc.h"
#include "mos_types.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the address words below are little-endian views");

// Address families of addresses and sockets, generated from one list.
#define NET_ADDRESS_TYPE_LIST(X) \
    X(NONE)                      \
    X(IPV4)                      \
    X(IPV6)

typedef enum NetAddressType : UINT32 {
#define NET_ADDRESS_TYPE__ENUMERATOR(name) NET_ADDRESS_TYPE__##name,
    NET_ADDRESS_TYPE_LIST(NET_ADDRESS_TYPE__ENUMERATOR)
#undef NET_ADDRESS_TYPE__ENUMERATOR
    NET_ADDRESS_TYPE__LAST
} NetAddressType;

typedef enum NetSocketType : UINT32 {
#define NET_SOCKET_TYPE__ENUMERATOR(name) NET_SOCKET_TYPE__##name,
    NET_ADDRESS_TYPE_LIST(NET_SOCKET_TYPE__ENUMERATOR)
#undef NET_SOCKET_TYPE__ENUMERATOR
    NET_SOCKET_TYPE__LAST
} NetSocketType;

static_assert(NET_ADDRESS_TYPE__IPV4 == 1 && NET_ADDRESS_TYPE__IPV6 == 2 && NET_ADDRESS_TYPE__LAST == 3);
static_assert((UINT32)NET_SOCKET_TYPE__IPV4 == (UINT32)NET_ADDRESS_TYPE__IPV4 &&
              (UINT32)NET_SOCKET_TYPE__IPV6 == (UINT32)NET_ADDRESS_TYPE__IPV6);

inline constexpr std::array<const CHAR_A *, NET_ADDRESS_TYPE__LAST> NET_ADDRESS_TYPE__STRINGS = {
#define NET_ADDRESS_TYPE__STRING(name) #name,
    NET_ADDRESS_TYPE_LIST(NET_ADDRESS_TYPE__STRING)
#undef NET_ADDRESS_TYPE__STRING
};

#define NET_ADDRESS_TYPE__GET_STR(type) \
    ((UINT32)(type) < NET_ADDRESS_TYPE__LAST ? NET_ADDRESS_TYPE__STRINGS[(UINT32)(type)] : "UNKNOWN")

// The order in which a listener tries the families: IPv6 first, since a
// dual-stack IPv6 socket serves IPv4 peers too.
inline constexpr std::array<NetAddressType, 2> NET_ORDERED_ADDR_TYPES = {NET_ADDRESS_TYPE__IPV6,
                                                                         NET_ADDRESS_TYPE__IPV4};

// An IPv4 address in network byte order: the same bytes as in a socket
// address.
typedef UINT32 IPV4;

// An IPv6 address: 16 bytes in network order.
typedef union _IPV6 {
    UINT8 bytes[16];
    UINT32 words[4];
} IPV6;
static_assert(sizeof(IPV6) == 16);

// Port in host byte order.
typedef UINT16 Port;

typedef int SOCKET;
#define INVALID_SOCKET (-1)
#define SOCKET_ERROR (-1)

#define NET__INVALID_PORT ((Port)0)
#define NET__IPV4_LOOPBACK_ADDR ((IPV4)0x0100007FU) // 127.0.0.1
#define NET_IPV4_ADDR_ANY ((IPV4)0)
// Word of an IPv4-mapped IPv6 address that holds the IPv4 address.
#define NET__IPV6_EMBEDDED_IPV4_ADDR_INT_OFFSET 3
#define NET__IPV6_MAPPED_PREFIX_WORD 0xFFFF0000U // word 2 of "::ffff:a.b.c.d"

extern const IPV6 net_in6addr_any; // ::
#define NET_IPV6_ADDR_ANY net_in6addr_any

#define NET_ADDRESS_STRING_LEN 64
typedef CHAR_A NetAddrString[NET_ADDRESS_STRING_LEN];

typedef union _NetAddressInner {
    IPV4 ipv4Addr; // the 12 bytes behind it stay zero
    IPV6 ipv6Addr;
} NetAddressInner;

// Also part of debug-query records, hence the fixed layout.
typedef struct _NetAddress {
    NetAddressInner addr;
    NetAddressType type; // NONE for an empty address
    Port port;           // NET__INVALID_PORT: no port
} NetAddress, *PNetAddress;
static_assert(sizeof(NetAddress) == 24);
static_assert(offsetof(NetAddress, addr) == 0 && offsetof(NetAddress, type) == 16 &&
              offsetof(NetAddress, port) == 20);

typedef struct _PackedNetAddress {
    UINT8 addr[16]; // IPv4: bytes 0-3, the rest zero; NONE: all zero
    UINT8 type;     // NetAddressType
} MOS_PACKED PackedNetAddress;
static_assert(sizeof(PackedNetAddress) == 17);
static_assert(offsetof(PackedNetAddress, addr) == 0 && offsetof(PackedNetAddress, type) == 16);

// --- Building and reading -------------------------------------------------

// All zero: type NONE, port 0.
void netAddress_Init(NetAddress *pAddr);
// MOS_RC__INVALID for the address 0 (left empty); else MOS_RC__SUCCESS.
Mos_RC netAddress_BuildFromIpv4(NetAddress *pAddr, IPV4 ipv4, Port port);
// Copies the 16 bytes (:: included); MOS_RC__SUCCESS.
Mos_RC netAddress_BuildFromIpv6(NetAddress *pAddr, const IPV6 *pIpv6, Port port);
// 0.0.0.0 or :: with the port; MOS_RC__INVALID for another type.
Mos_RC netAddress_BuildAnyAddr(NetAddress *pAddr, NetAddressType addrType, Port port);
// MOS_RC__INVALID for an all-zero address (left type NONE); else SUCCESS.
Mos_RC packedNetAddress_BuildFromIpv4(PackedNetAddress *pPacked, IPV4 ipv4);
Mos_RC packedNetAddress_BuildFromIpv6(PackedNetAddress *pPacked, const IPV6 *pIpv6);
// The packed address with the port; MOS_RC__INVALID (and an empty address)
// for a type byte above IPV6, which comes from outside.
Mos_RC netAddress_BuildFromPacked(NetAddress *pAddr, const PackedNetAddress *pPacked, Port port);
// The packed form (the port is dropped); NONE gives 17 zero bytes.
void netAddress_GetPacked(const NetAddress *pAddr, PackedNetAddress *pPacked);

void netAddress_SetPort(NetAddress *pAddr, Port port);
NetAddressType netAddress_GetType(const NetAddress *pAddr);
Port netAddress_GetPort(const NetAddress *pAddr);
Port netAddress_GetPortInNetOrder(const NetAddress *pAddr);
// The address word; the address must be IPv4.
IPV4 netAddress_GetIpv4(const NetAddress *pAddr);
// The 16 bytes inside the record; the address must be IPv6.
const IPV6 *netAddress_GetIpv6(const NetAddress *pAddr);
// The address bytes inside the record, and their room (16).
const void *netAddress_GetInnerAddr(const NetAddress *pAddr);
UINT32 netAddress_GetInnerAddrLen(void);
// 4 or 16; another type ends the process.
UINT32 netAddress_GetAddrLen(NetAddressType addrType);

// Converts ipv4ArrSize words in order into pPackedArr (the sizes must be
// equal); from the first 0 word on every slot gets the empty address.
void netAddress_ConvertIPV4ArrToPackedArray(const IPV4 *pIpv4Arr, UINT32 ipv4ArrSize,
                                            PackedNetAddress *pPackedArr, UINT32 packedArrSize);

// --- Text -----------------------------------------------------------------

// Numeric text ("10.0.0.1", "::1", "::ffff:10.0.0.1") with the port;
// MOS_RC__INVALID for anything else.
Mos_RC netAddress_BuildFromString(NetAddress *pAddr, const CHAR_A *addrStr, Port port);
// The same, also resolving host names (the first answer is taken).
Mos_RC netAddress_BuildFromNameString(NetAddress *pAddr, const CHAR_A *addrStr, Port port);
Mos_RC packedNetAddress_BuildFromString(PackedNetAddress *pPacked, const CHAR_A *addrStr);
Mos_RC packedNetAddress_BuildFromNameString(PackedNetAddress *pPacked, const CHAR_A *addrStr);
// The loopback address of the family ("127.0.0.1" or "::1") with the port;
// MOS_RC__INVALID for another type.
Mos_RC netAddress_BuildIpListener(NetAddressType addrType, NetAddress *pAddr, Port port);

// Text of the address (no port) into buf, always terminated. An invalid
// address writes "INVALID" (cut to bufLen - 2 characters) and returns
// MOS_RC__INVALID; a buffer too small for the text writes the same and
// returns MOS_RC__ERROR. An IPv4-mapped address is printed as IPv4 unless
// bForceOriginalType.
Mos_RC netAddress_ToStrCopyBuf(const NetAddress *pAddr, CHAR_A *buf, UINT32 bufLen, BOOL bForceOriginalType);
// The same into the caller's NetAddrString, mapped addresses as IPv4.
Mos_RC netAddress_ToStrCopy(const NetAddress *pAddr, NetAddrString &addrStr);
// The text in a buffer of the calling OS thread, valid until that thread's
// next call; "INVALID" on failure. A uthread copies it before it can move.
const CHAR_A *netAddress_ToStr(const NetAddress *pAddr);
// The same keeping the address's own family; NULL on failure.
const CHAR_A *netAddress_ToActualStr(const NetAddress *pAddr);
// The packed address printed as netAddress_ToStrCopy does.
Mos_RC packedNetAddress_ToStrCopy(const PackedNetAddress *pPacked, NetAddrString &addrStr);

// --- Tests and comparisons --------------------------------------------------

// Not NULL, a family, and not the all-zero address.
BOOL netAddress_IsValidAddr(const NetAddress *pAddr);
// netAddress_IsValidAddr and a port.
BOOL netAddress_IsValid(const NetAddress *pAddr);
// 127.0.0.1, ::1 or ::ffff:127.0.0.1.
BOOL netAddress_IsLocalHost(const NetAddress *pAddr);
BOOL netAddress_IsIPv4MappedIpv6Addr(const NetAddress *pAddr);
// The IPv4 address inside an IPv4-mapped address (which it must be).
const IPV4 *netAddress_GetInnerIPv4MappedAddr(const NetAddress *pAddr);
// Same family, port and address.
BOOL netAddress_IsEqual(const NetAddress *pL, const NetAddress *pR);
// The same peer whatever the ports: same family and address, or an IPv4
// address and its IPv4-mapped form.
BOOL netAddress_IsSimilar(const NetAddress *pL, const NetAddress *pR);

// Hash-table callbacks over keys that are PackedNetAddress pointers: the
// bucket below `buckets` (similar addresses share one), and similarity of
// two keys (the third argument is not used).
UINT32 packedNetAddress_HashFunc(UINT64 key, UINT64 buckets);
BOOL packedNetAddress_CompareFunc(UINT64 keyA, UINT64 keyB, UINT64 unusedParm);

// --- Families ---------------------------------------------------------------
// Each ends the process for anything but the IPv4 and IPv6 values.

int netAddress_SocketTypeToAddressFamily(NetSocketType sockType);
int netAddress_AddressTypeToAddressFamily(NetAddressType addrType);
NetSocketType netAddress_AddressFamilyToSocketType(int addrFamily);
NetSocketType netAddress_AddressTypeToSocketType(NetAddressType addrType);
NetAddressType netAddress_SocketTypeToAddressType(NetSocketType sockType);

// --- Socket addresses -------------------------------------------------------

// The socket address (port in network order) and its length, 16 or 28.
// MOS_RC__INVALID for NULL outputs, for an address failing
// netAddress_IsValid when bVerifyAddr, and for a type without family.
Mos_RC NetAddress_ToSockAddr(const NetAddress *pInAddr, struct sockaddr_storage *pOutStorage, socklen_t *pOutLen,
                             BOOL bVerifyAddr);
// The address and port of an AF_INET or AF_INET6 socket address; FALSE for
// another family or an address that does not build.
BOOL mosNet_GetAddressFromSockaddr(const struct sockaddr *pSockAddr, NetAddress *pAddr);
