/*
 * Converts addresses between numbers, text, socket structures, NetAddress and the packed hash key.
 * The numeric and packed builders clear their output before they check the input, so a refused
 * address leaves an empty record behind. Text builders take the first getaddrinfo answer and pass
 * it to those numeric builders, while printing runs through netAddress_ToStrCopyBuf. Packed keys
 * are hashed from their raw words but compared by unpacking them into netAddress_IsSimilar, so
 * both sides have to agree on which addresses match. Address bytes keep network order throughout;
 * ports are host order in the records and are swapped at the socket boundary. The only mutable
 * state shared between calls is a per-thread text buffer.
 */
#include "usr/mos_net_addr.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>

#include "mos_assert.h"
#include "usr/mos_trace.h"

// The extern declaration in the header gives this const external linkage; without it a
// namespace-scope const would be private to this translation unit.
const IPV6 net_in6addr_any = {};

// A resolver that is busy now may answer the next time.
#define NET_ADDR__RESOLVE_ATTEMPTS 3
#define NET_ADDR__INVALID_STR "INVALID"

// Shared by netAddress_ToStr and netAddress_ToActualStr. Two calls in one log statement therefore
// yield the same pointer, and both arguments show whichever address was formatted last.
static thread_local NetAddrString Tls_netAddrStr;

void netAddress_Init(NetAddress *pAddr)
{
    // Clears the whole record, so an IPv4 address written afterwards leaves the other 12 bytes of
    // the union zero.
    memset(pAddr, 0, sizeof(*pAddr));
}

Mos_RC netAddress_BuildFromIpv4(NetAddress *pAddr, IPV4 ipv4, Port port)
{
    // Clearing comes before the check, so a caller that ignores the return code holds an empty
    // address and not stale data.
    netAddress_Init(pAddr);
    if (ipv4 == 0) {
        return MOS_RC__INVALID;
    }
    pAddr->type = NET_ADDRESS_TYPE__IPV4;
    pAddr->addr.ipv4Addr = ipv4;
    pAddr->port = port;
    return MOS_RC__SUCCESS;
}

// Unlike the IPv4 builder this accepts the all-zero address: "::" comes out with type IPV6, and
// netAddress_IsValidAddr is what rejects it later.
Mos_RC netAddress_BuildFromIpv6(NetAddress *pAddr, const IPV6 *pIpv6, Port port)
{
    netAddress_Init(pAddr);
    pAddr->type = NET_ADDRESS_TYPE__IPV6;
    pAddr->addr.ipv6Addr = *pIpv6;
    pAddr->port = port;
    return MOS_RC__SUCCESS;
}

Mos_RC netAddress_BuildAnyAddr(NetAddress *pAddr, NetAddressType addrType, Port port)
{
    netAddress_Init(pAddr);
    switch (addrType) {
    case NET_ADDRESS_TYPE__IPV4:
        // Written directly because netAddress_BuildFromIpv4 refuses the address 0, which is
        // exactly the value wanted here.
        pAddr->addr.ipv4Addr = NET_IPV4_ADDR_ANY;
        break;
    case NET_ADDRESS_TYPE__IPV6:
        pAddr->addr.ipv6Addr = NET_IPV6_ADDR_ANY;
        break;
    default:
        MOS_WARNING(MOS_COMP_NET, "Unexpected address type %u", (UINT32)addrType);
        return MOS_RC__INVALID;
    }
    // Type and port are set only after the switch has accepted the family, so an unexpected type
    // leaves the record empty.
    pAddr->type = addrType;
    pAddr->port = port;
    return MOS_RC__SUCCESS;
}

static BOOL netAddr_IsZero(const void *pBytes, UINT32 len)
{
    const UINT8 *p = static_cast<const UINT8 *>(pBytes);
    for (UINT32 i = 0; i < len; i++) {
        if (p[i] != 0) {
            return FALSE;
        }
    }
    return TRUE;
}

// Shared by both packed builders. The type must be a real family, since netAddress_GetAddrLen ends
// the process for NONE. An all-zero address is refused for both families, so "::" fails here
// although netAddress_BuildFromIpv6 takes it.
static Mos_RC packedNetAddress_Build(PackedNetAddress *pPacked, const void *pAddrBytes, NetAddressType type)
{
    memset(pPacked, 0, sizeof(*pPacked));
    UINT32 len = netAddress_GetAddrLen(type);
    if (netAddr_IsZero(pAddrBytes, len)) {
        return MOS_RC__INVALID;
    }
    memcpy(pPacked->addr, pAddrBytes, len);
    pPacked->type = (UINT8)type;
    return MOS_RC__SUCCESS;
}

Mos_RC packedNetAddress_BuildFromIpv4(PackedNetAddress *pPacked, IPV4 ipv4)
{
    return packedNetAddress_Build(pPacked, &ipv4, NET_ADDRESS_TYPE__IPV4);
}

Mos_RC packedNetAddress_BuildFromIpv6(PackedNetAddress *pPacked, const IPV6 *pIpv6)
{
    return packedNetAddress_Build(pPacked, pIpv6, NET_ADDRESS_TYPE__IPV6);
}

Mos_RC netAddress_BuildFromPacked(NetAddress *pAddr, const PackedNetAddress *pPacked, Port port)
{
    netAddress_Init(pAddr);
    // The type byte arrives in manager and peer records.
    if (pPacked->type >= NET_ADDRESS_TYPE__LAST) {
        return MOS_RC__INVALID;
    }
    pAddr->type = (NetAddressType)pPacked->type;
    pAddr->port = port;
    if (pAddr->type != NET_ADDRESS_TYPE__NONE) {
        memcpy(&pAddr->addr, pPacked->addr, netAddress_GetAddrLen(pAddr->type));
    }
    return MOS_RC__SUCCESS;
}

void netAddress_GetPacked(const NetAddress *pAddr, PackedNetAddress *pPacked)
{
    memset(pPacked, 0, sizeof(*pPacked));
    // NONE has to leave before netAddress_GetAddrLen, which panics on a type without a length.
    if (pAddr->type == NET_ADDRESS_TYPE__NONE) {
        return;
    }
    memcpy(pPacked->addr, &pAddr->addr, netAddress_GetAddrLen(pAddr->type));
    pPacked->type = (UINT8)pAddr->type;
}

void netAddress_SetPort(NetAddress *pAddr, Port port)
{
    pAddr->port = port;
}

NetAddressType netAddress_GetType(const NetAddress *pAddr)
{
    return pAddr->type;
}

Port netAddress_GetPort(const NetAddress *pAddr)
{
    return pAddr->port;
}

Port netAddress_GetPortInNetOrder(const NetAddress *pAddr)
{
    // On the little-endian hosts the header demands, port 80 (0x0050) is returned as 0x5000.
    return htons(pAddr->port);
}

IPV4 netAddress_GetIpv4(const NetAddress *pAddr)
{
    MOS_ASSERT(pAddr->type == NET_ADDRESS_TYPE__IPV4);
    return pAddr->addr.ipv4Addr;
}

const IPV6 *netAddress_GetIpv6(const NetAddress *pAddr)
{
    MOS_ASSERT(pAddr->type == NET_ADDRESS_TYPE__IPV6);
    return &pAddr->addr.ipv6Addr;
}

const void *netAddress_GetInnerAddr(const NetAddress *pAddr)
{
    // Both union members start at this address; for IPv4 only the first 4 bytes carry the address
    // and the rest are zero.
    return &pAddr->addr;
}

UINT32 netAddress_GetInnerAddrLen(void)
{
    return sizeof(NetAddressInner);
}

// Callers that can meet NONE must test for it first, because there is no zero length to fall back
// on.
UINT32 netAddress_GetAddrLen(NetAddressType addrType)
{
    switch (addrType) {
    case NET_ADDRESS_TYPE__IPV4:
        return sizeof(IPV4);
    case NET_ADDRESS_TYPE__IPV6:
        return sizeof(IPV6);
    default:
        MOS_PANIC("address type without length");
    }
}

void netAddress_ConvertIPV4ArrToPackedArray(const IPV4 *pIpv4Arr, UINT32 ipv4ArrSize,
                                            PackedNetAddress *pPackedArr, UINT32 packedArrSize)
{
    MOS_ASSERT(ipv4ArrSize == packedArrSize);
    for (UINT32 i = 0; i < ipv4ArrSize; i++) {
        if (pIpv4Arr[i] == 0) {
            // A 0 ends the list: nothing after it counts.
            memset(&pPackedArr[i], 0, (size_t)(packedArrSize - i) * sizeof(PackedNetAddress));
            return;
        }
        Mos_RC rc = packedNetAddress_BuildFromIpv4(&pPackedArr[i], pIpv4Arr[i]);
        if (rc != MOS_RC__SUCCESS) {
            MOS_ERROR(MOS_COMP_RUD_TGT_MSG, "Failed to translate IP %x in index %u with rc %s", pIpv4Arr[i], i,
                      MOS_RC__GET_STR(rc));
            MOS_PANIC("Failed to translate IP");
        }
    }
}

// --- Text -----------------------------------------------------------------

static Mos_RC netAddr_BuildFromAddrInfo(const struct addrinfo *pInfo, NetAddress *pAddr,
                                        PackedNetAddress *pPacked, Port port)
{
    // A non-null pPacked selects the packed output, for which the port is dropped; otherwise pAddr
    // is filled. s_addr is already in network order, the same as IPV4, so it needs no swap.
    if (pInfo->ai_family == AF_INET) {
        IPV4 ipv4 = reinterpret_cast<const struct sockaddr_in *>(pInfo->ai_addr)->sin_addr.s_addr;
        return pPacked != nullptr ? packedNetAddress_BuildFromIpv4(pPacked, ipv4)
                                  : netAddress_BuildFromIpv4(pAddr, ipv4, port);
    }
    if (pInfo->ai_family == AF_INET6) {
        IPV6 ipv6;
        // in6_addr and IPV6 are unrelated types, so the 16 bytes are copied and not read through a
        // cast pointer.
        memcpy(&ipv6, &reinterpret_cast<const struct sockaddr_in6 *>(pInfo->ai_addr)->sin6_addr, sizeof(ipv6));
        return pPacked != nullptr ? packedNetAddress_BuildFromIpv6(pPacked, &ipv6)
                                  : netAddress_BuildFromIpv6(pAddr, &ipv6, port);
    }
    MOS_ERROR(MOS_COMP_NET, "Unexpected socket type %u, failing", (UINT32)pInfo->ai_family);
    return MOS_RC__INVALID;
}

// Behind the four text builders: exactly one of pAddr and pPacked is set.
static Mos_RC netAddr_BuildFromString(NetAddress *pAddr, PackedNetAddress *pPacked, const CHAR_A *addrStr,
                                      Port port, BOOL bResolveName)
{
    MOS_ASSERT(addrStr != nullptr);
    struct addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    // Either family may answer. Fixing the socket type keeps getaddrinfo from listing the same
    // address once for each socket type.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // AI_NUMERICHOST makes getaddrinfo reject anything but numeric text, so the plain string
    // builders never wait on a name lookup.
    hints.ai_flags = AI_ALL | (bResolveName ? 0 : AI_NUMERICHOST);

    struct addrinfo *pResult = nullptr;
    // Starting with EAI_AGAIN lets the loop run its first pass. After that only another EAI_AGAIN
    // repeats it, up to three calls in total; success or any other error ends it at once.
    int gaiRc = EAI_AGAIN;
    for (int attempt = 0; attempt < NET_ADDR__RESOLVE_ATTEMPTS && gaiRc == EAI_AGAIN; attempt++) {
        gaiRc = getaddrinfo(addrStr, nullptr, &hints, &pResult);
        if (gaiRc != 0) {
            MOS_TRACE(MOS_COMP_NET, MOS_FREQ_LOW, "Failed to get address info for host(%s) due to %s. retryCount(%d)",
                      addrStr, gai_strerror(gaiRc), attempt);
        }
    }
    // A failed lookup yields no list to free. Whichever output was given is cleared, matching what
    // the numeric builders leave on failure.
    if (gaiRc != 0) {
        if (pAddr != nullptr) {
            netAddress_Init(pAddr);
        } else {
            memset(pPacked, 0, sizeof(*pPacked));
        }
        return MOS_RC__INVALID;
    }
    // Only the head of the result list is used; if the builder refuses it, later entries are not
    // tried. The address is copied out by value, so the list can be freed right after.
    Mos_RC rc = netAddr_BuildFromAddrInfo(pResult, pAddr, pPacked, port);
    freeaddrinfo(pResult);
    return rc;
}

Mos_RC netAddress_BuildFromString(NetAddress *pAddr, const CHAR_A *addrStr, Port port)
{
    return netAddr_BuildFromString(pAddr, nullptr, addrStr, port, FALSE);
}

Mos_RC netAddress_BuildFromNameString(NetAddress *pAddr, const CHAR_A *addrStr, Port port)
{
    return netAddr_BuildFromString(pAddr, nullptr, addrStr, port, TRUE);
}

Mos_RC packedNetAddress_BuildFromString(PackedNetAddress *pPacked, const CHAR_A *addrStr)
{
    // The packed form has no port field, so NET__INVALID_PORT only fills the parameter.
    return netAddr_BuildFromString(nullptr, pPacked, addrStr, NET__INVALID_PORT, FALSE);
}

Mos_RC packedNetAddress_BuildFromNameString(PackedNetAddress *pPacked, const CHAR_A *addrStr)
{
    return netAddr_BuildFromString(nullptr, pPacked, addrStr, NET__INVALID_PORT, TRUE);
}

Mos_RC netAddress_BuildIpListener(NetAddressType addrType, NetAddress *pAddr, Port port)
{
    // Going through the numeric text builder avoids any name lookup. For another type pAddr is not
    // written at all.
    switch (addrType) {
    case NET_ADDRESS_TYPE__IPV4:
        return netAddress_BuildFromString(pAddr, "127.0.0.1", port);
    case NET_ADDRESS_TYPE__IPV6:
        return netAddress_BuildFromString(pAddr, "::1", port);
    default:
        MOS_ERROR(MOS_COMP_NET, "Invalid address type %u", (UINT32)addrType);
        return MOS_RC__INVALID;
    }
}

// bufLen must be at least 1. A 64-byte buffer gives 62, capped to the 7 characters of "INVALID"; 5
// bytes give 3 and the text "INV"; 1 or 2 bytes give an empty string.
static void netAddr_WriteInvalid(CHAR_A *buf, UINT32 bufLen)
{
    UINT32 len = bufLen >= 2 ? bufLen - 2 : 0;
    if (len > sizeof(NET_ADDR__INVALID_STR) - 1) {
        len = sizeof(NET_ADDR__INVALID_STR) - 1;
    }
    memcpy(buf, NET_ADDR__INVALID_STR, len);
    buf[len] = '\0';
}

Mos_RC netAddress_ToStrCopyBuf(const NetAddress *pAddr, CHAR_A *buf, UINT32 bufLen, BOOL bForceOriginalType)
{
    MOS_ASSERT(buf != nullptr && bufLen > 0);
    if (!netAddress_IsValidAddr(pAddr)) {
        netAddr_WriteInvalid(buf, bufLen);
        return MOS_RC__INVALID;
    }
    const char *pText;
    if (netAddress_IsIPv4MappedIpv6Addr(pAddr) && !bForceOriginalType) {
        pText = inet_ntop(AF_INET, netAddress_GetInnerIPv4MappedAddr(pAddr), buf, bufLen);
    } else {
        pText = inet_ntop(netAddress_AddressTypeToAddressFamily(pAddr->type), &pAddr->addr, buf, bufLen);
    }
    if (pText == nullptr) {
        MOS_ERROR(MOS_COMP_NET, "Failed to translate network address with error %d", errno);
        netAddr_WriteInvalid(buf, bufLen);
        return MOS_RC__ERROR;
    }
    buf[bufLen - 1] = '\0';
    return MOS_RC__SUCCESS;
}

Mos_RC netAddress_ToStrCopy(const NetAddress *pAddr, NetAddrString &addrStr)
{
    // addrStr is a reference to an array, so sizeof gives 64; as a pointer parameter it would give
    // the size of the pointer.
    return netAddress_ToStrCopyBuf(pAddr, addrStr, sizeof(addrStr), FALSE);
}

const CHAR_A *netAddress_ToStr(const NetAddress *pAddr)
{
    (void)netAddress_ToStrCopyBuf(pAddr, Tls_netAddrStr, sizeof(Tls_netAddrStr), FALSE);
    return Tls_netAddrStr;
}

const CHAR_A *netAddress_ToActualStr(const NetAddress *pAddr)
{
    Mos_RC rc = netAddress_ToStrCopyBuf(pAddr, Tls_netAddrStr, sizeof(Tls_netAddrStr), TRUE);
    // The buffer holds "INVALID" on failure, but the null return lets the caller tell failure from
    // text.
    return rc == MOS_RC__SUCCESS ? Tls_netAddrStr : nullptr;
}

Mos_RC packedNetAddress_ToStrCopy(const PackedNetAddress *pPacked, NetAddrString &addrStr)
{
    NetAddress addr;
    // A NONE record unpacks successfully and is then turned into "INVALID" by the validity test of
    // the printing step.
    const Mos_RC rc = netAddress_BuildFromPacked(&addr, pPacked, NET__INVALID_PORT);
    return rc == MOS_RC__SUCCESS ? netAddress_ToStrCopy(&addr, addrStr) : rc;
}

// --- Tests and comparisons --------------------------------------------------

BOOL netAddress_IsValidAddr(const NetAddress *pAddr)
{
    // netAddress_IsValid, netAddress_IsLocalHost and the printing code rely on this null check and
    // have none of their own.
    if (pAddr == nullptr) {
        return FALSE;
    }
    switch (pAddr->type) {
    case NET_ADDRESS_TYPE__IPV4:
        return pAddr->addr.ipv4Addr != 0 ? TRUE : FALSE;
    case NET_ADDRESS_TYPE__IPV6:
        return netAddr_IsZero(&pAddr->addr.ipv6Addr, sizeof(IPV6)) ? FALSE : TRUE;
    default:
        return FALSE;
    }
}

BOOL netAddress_IsValid(const NetAddress *pAddr)
{
    return (netAddress_IsValidAddr(pAddr) && pAddr->port != NET__INVALID_PORT) ? TRUE : FALSE;
}

// The words are little-endian views of network-order bytes, so the final byte 1 of "::1" makes
// word 3 equal 0x01000000, which is htonl(1).
static BOOL netAddr_IsIpv6Loopback(const IPV6 *pIpv6)
{
    return (pIpv6->words[0] == 0 && pIpv6->words[1] == 0 && pIpv6->words[2] == 0 &&
            pIpv6->words[3] == htonl(1))
               ? TRUE
               : FALSE;
}

BOOL netAddress_IsLocalHost(const NetAddress *pAddr)
{
    if (!netAddress_IsValidAddr(pAddr)) {
        return FALSE;
    }
    if (pAddr->type == NET_ADDRESS_TYPE__IPV4) {
        return pAddr->addr.ipv4Addr == NET__IPV4_LOOPBACK_ADDR ? TRUE : FALSE;
    }
    if (netAddress_IsIPv4MappedIpv6Addr(pAddr)) {
        return *netAddress_GetInnerIPv4MappedAddr(pAddr) == NET__IPV4_LOOPBACK_ADDR ? TRUE : FALSE;
    }
    return netAddr_IsIpv6Loopback(&pAddr->addr.ipv6Addr);
}

// Bytes 8-11 of a mapped address are 00 00 ff ff, which read as a little-endian word give
// 0xFFFF0000. The type is tested too, so an IPv4 record never matches. pAddr must not be null.
BOOL netAddress_IsIPv4MappedIpv6Addr(const NetAddress *pAddr)
{
    const IPV6 *pIpv6 = &pAddr->addr.ipv6Addr;
    return (pAddr->type == NET_ADDRESS_TYPE__IPV6 && pIpv6->words[0] == 0 && pIpv6->words[1] == 0 &&
            pIpv6->words[2] == NET__IPV6_MAPPED_PREFIX_WORD)
               ? TRUE
               : FALSE;
}

const IPV4 *netAddress_GetInnerIPv4MappedAddr(const NetAddress *pAddr)
{
    MOS_ASSERT(netAddress_IsIPv4MappedIpv6Addr(pAddr));
    return &pAddr->addr.ipv6Addr.words[NET__IPV6_EMBEDDED_IPV4_ADDR_INT_OFFSET];
}

// Same family and the address bytes of that family (none for NONE).
static BOOL netAddr_SameTypeAndAddr(const NetAddress *pL, const NetAddress *pR)
{
    if (pL->type != pR->type) {
        return FALSE;
    }
    // Has to come before netAddress_GetAddrLen, which would panic on NONE.
    if (pL->type == NET_ADDRESS_TYPE__NONE) {
        return TRUE;
    }
    return memcmp(&pL->addr, &pR->addr, netAddress_GetAddrLen(pL->type)) == 0 ? TRUE : FALSE;
}

BOOL netAddress_IsEqual(const NetAddress *pL, const NetAddress *pR)
{
    // Also makes two null pointers equal, so the next test only has to handle one null against a
    // record.
    if (pL == pR) {
        return TRUE;
    }
    if (pL == nullptr || pR == nullptr) {
        return FALSE;
    }
    return (pL->port == pR->port && netAddr_SameTypeAndAddr(pL, pR)) ? TRUE : FALSE;
}

// pMapped is an IPv4-mapped IPv6 address holding the IPv4 address pIpv4.
static BOOL netAddr_IsMappedForm(const NetAddress *pMapped, const NetAddress *pIpv4)
{
    // The mapped test must stay ahead of the embedded read, whose accessor asserts that the
    // address is mapped.
    return (pIpv4->type == NET_ADDRESS_TYPE__IPV4 && netAddress_IsIPv4MappedIpv6Addr(pMapped) &&
            *netAddress_GetInnerIPv4MappedAddr(pMapped) == pIpv4->addr.ipv4Addr)
               ? TRUE
               : FALSE;
}

BOOL netAddress_IsSimilar(const NetAddress *pL, const NetAddress *pR)
{
    if (pL == pR) {
        return TRUE;
    }
    if (pL == nullptr || pR == nullptr) {
        return FALSE;
    }
    if (pL->type == pR->type) {
        return netAddr_SameTypeAndAddr(pL, pR);
    }
    // The types differ here and either side may be the mapped one, so both directions are tried.
    return (netAddr_IsMappedForm(pL, pR) || netAddr_IsMappedForm(pR, pL)) ? TRUE : FALSE;
}

UINT32 packedNetAddress_HashFunc(UINT64 key, UINT64 buckets)
{
    const PackedNetAddress *pPacked = reinterpret_cast<const PackedNetAddress *>(key);
    IPV6 words;
    // A packed record may sit at any alignment, so its bytes are copied into an aligned union
    // before being read as words.
    memcpy(&words, pPacked->addr, sizeof(words));
    switch (pPacked->type) {
    case NET_ADDRESS_TYPE__IPV4:
        return (UINT32)(words.words[0] % buckets);
    case NET_ADDRESS_TYPE__IPV6:
        if (words.words[0] == 0 && words.words[1] == 0 && words.words[2] == NET__IPV6_MAPPED_PREFIX_WORD) {
            // The bucket of the plain IPv4 address, so that both forms meet.
            return (UINT32)(words.words[NET__IPV6_EMBEDDED_IPV4_ADDR_INT_OFFSET] % buckets);
        }
        // The sum wraps at 32 bits before the modulo is taken; changing its width would move
        // addresses to other buckets.
        return (UINT32)((UINT32)(words.words[0] + words.words[1] + words.words[2] + words.words[3]) % buckets);
    // An empty address cannot be hashed: a NONE key ends the process here, although the compare
    // function would accept it.
    default:
        MOS_ERROR(MOS_COMP_NET, "Unexpected address type %d", (int)pPacked->type);
        MOS_PANIC("Unexpected address type");
    }
}

// Must stay in step with packedNetAddress_HashFunc: two keys this reports as similar have to share
// a bucket, or a lookup misses them. A key whose type byte is out of range matches nothing, not
// even itself.
BOOL packedNetAddress_CompareFunc(UINT64 keyA, UINT64 keyB, UINT64)
{
    NetAddress addrA;
    NetAddress addrB;
    if (netAddress_BuildFromPacked(&addrA, reinterpret_cast<const PackedNetAddress *>(keyA), NET__INVALID_PORT) !=
            MOS_RC__SUCCESS ||
        netAddress_BuildFromPacked(&addrB, reinterpret_cast<const PackedNetAddress *>(keyB), NET__INVALID_PORT) !=
            MOS_RC__SUCCESS) {
        return FALSE;
    }
    return netAddress_IsSimilar(&addrA, &addrB);
}

// --- Families ---------------------------------------------------------------

int netAddress_AddressTypeToAddressFamily(NetAddressType addrType)
{
    switch (addrType) {
    case NET_ADDRESS_TYPE__IPV4:
        return AF_INET;
    case NET_ADDRESS_TYPE__IPV6:
        return AF_INET6;
    default:
        MOS_ERROR(MOS_COMP_NET, "Unexpected address type %d", (int)addrType);
        MOS_PANIC("Unexpected address type");
    }
}

int netAddress_SocketTypeToAddressFamily(NetSocketType sockType)
{
    // The socket type is checked in the inner conversion, so a bad value panics there before the
    // outer one runs.
    return netAddress_AddressTypeToAddressFamily(netAddress_SocketTypeToAddressType(sockType));
}

NetSocketType netAddress_AddressFamilyToSocketType(int addrFamily)
{
    switch (addrFamily) {
    case AF_INET:
        return NET_SOCKET_TYPE__IPV4;
    case AF_INET6:
        return NET_SOCKET_TYPE__IPV6;
    default:
        MOS_ERROR(MOS_COMP_NET, "Unexpected address family %d", addrFamily);
        MOS_PANIC("Unexpected address family");
    }
}

NetSocketType netAddress_AddressTypeToSocketType(NetAddressType addrType)
{
    if (addrType != NET_ADDRESS_TYPE__IPV4 && addrType != NET_ADDRESS_TYPE__IPV6) {
        MOS_ERROR(MOS_COMP_NET, "Unexpected address type %d", (int)addrType);
        MOS_PANIC("Unexpected address type");
    }
    // The plain cast holds because the header asserts that both enums give IPv4 and IPv6 the same
    // values; the test above keeps NONE out.
    return (NetSocketType)addrType;
}

NetAddressType netAddress_SocketTypeToAddressType(NetSocketType sockType)
{
    if (sockType != NET_SOCKET_TYPE__IPV4 && sockType != NET_SOCKET_TYPE__IPV6) {
        MOS_ERROR(MOS_COMP_NET, "Unexpected socket type %d", (int)sockType);
        MOS_PANIC("Unexpected socket type");
    }
    return (NetAddressType)sockType;
}

// --- Socket addresses -------------------------------------------------------

Mos_RC NetAddress_ToSockAddr(const NetAddress *pInAddr, struct sockaddr_storage *pOutStorage, socklen_t *pOutLen,
                             BOOL bVerifyAddr)
{
    if (pOutStorage == nullptr || pOutLen == nullptr) {
        return MOS_RC__INVALID;
    }
    if (bVerifyAddr && !netAddress_IsValid(pInAddr)) {
        MOS_ERROR(MOS_COMP_NET, "Invalid address (port %u)", pInAddr != nullptr ? (UINT32)pInAddr->port : 0U);
        return MOS_RC__INVALID;
    }
    // Also zeroes the fields not set below, such as the IPv6 flow label and scope id.
    memset(pOutStorage, 0, sizeof(*pOutStorage));
    if (pInAddr->type == NET_ADDRESS_TYPE__IPV4) {
        struct sockaddr_in *pIn = reinterpret_cast<struct sockaddr_in *>(pOutStorage);
        pIn->sin_family = AF_INET;
        // The port is swapped from host order, while the address word is stored as it is because
        // it already has network order.
        pIn->sin_port = htons(pInAddr->port);
        pIn->sin_addr.s_addr = pInAddr->addr.ipv4Addr;
        *pOutLen = sizeof(*pIn);
        return MOS_RC__SUCCESS;
    }
    if (pInAddr->type == NET_ADDRESS_TYPE__IPV6) {
        struct sockaddr_in6 *pIn6 = reinterpret_cast<struct sockaddr_in6 *>(pOutStorage);
        pIn6->sin6_family = AF_INET6;
        pIn6->sin6_port = htons(pInAddr->port);
        memcpy(&pIn6->sin6_addr, &pInAddr->addr.ipv6Addr, sizeof(IPV6));
        *pOutLen = sizeof(*pIn6);
        return MOS_RC__SUCCESS;
    }
    MOS_ERROR(MOS_COMP_NET, "Unexpected socket type %u", (UINT32)pInAddr->type);
    return MOS_RC__INVALID;
}

BOOL mosNet_GetAddressFromSockaddr(const struct sockaddr *pSockAddr, NetAddress *pAddr)
{
    Mos_RC rc;
    if (pSockAddr->sa_family == AF_INET) {
        const struct sockaddr_in *pIn = reinterpret_cast<const struct sockaddr_in *>(pSockAddr);
        rc = netAddress_BuildFromIpv4(pAddr, pIn->sin_addr.s_addr, ntohs(pIn->sin_port));
    } else if (pSockAddr->sa_family == AF_INET6) {
        const struct sockaddr_in6 *pIn6 = reinterpret_cast<const struct sockaddr_in6 *>(pSockAddr);
        IPV6 ipv6;
        memcpy(&ipv6, &pIn6->sin6_addr, sizeof(ipv6));
        rc = netAddress_BuildFromIpv6(pAddr, &ipv6, ntohs(pIn6->sin6_port));
    } else {
        MOS_TRACE(MOS_COMP_NET, MOS_FREQ_MED, "Unsupported address family %u", (UINT32)pSockAddr->sa_family);
        return FALSE;
    }
    return rc == MOS_RC__SUCCESS ? TRUE : FALSE;
}
