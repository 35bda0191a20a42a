// The wire form of a messaging path: the 128-byte lead block that opens every
// frame, its 28-byte header, the frame kinds and the process identity carried
// in the connection and keep-alive frames. Every peer of the cluster reads
// these bytes, so the layout is fixed by static_asserts; all words are
// little-endian.
#pragma once

#include <cstddef>

#include "mos_rc.h"
#include "mos_types.h"
#include "net_msg_types.h"
#include "mos_version.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "frame words are stored as they are in memory");

// Kinds of process at an end of a connection; the value sits in bits 12-15 of
// the connection frame's property word.
#define NET_OWNER_TYPES_TABLE(X) \
    X(NONE, 0x0000)              \
    X(TGT, 0x1000)               \
    X(INI, 0x2000)               \
    X(RUD, 0x3000)               \
    X(SIM, 0x4000)               \
    X(CLI, 0x5000)               \
    X(CLS, 0x6000)               \
    X(IXO, 0x7000)               \
    X(RUD_S, 0x8000)             \
    X(WEX, 0x9000)

enum NetOwnerType : UINT32 {
#define NET_OWNER_TYPE__ENUM(name, value) NET_OWNER_TYPE__##name = value,
    NET_OWNER_TYPES_TABLE(NET_OWNER_TYPE__ENUM)
#undef NET_OWNER_TYPE__ENUM
};

// Name of an owner type, "INVALID" for any other value.
const CHAR_A *NET_OWNER_TYPE__GET_STR(UINT32 ownerType);

// Frame types (bits 8-11 of the property word).
enum SocketHeaderType : UINT32 {
    SOCKET_HEADER_TYPE__NONE = 0x000,
    SOCKET_HEADER_TYPE__NOTIF = 0x100,
    SOCKET_HEADER_TYPE__SND_RCV = 0x200,
    SOCKET_HEADER_TYPE__SND_RCV_CB = 0x300,
    SOCKET_HEADER_TYPE__NEW_CON = 0x400,
    SOCKET_HEADER_TYPE__LOOPBACK = 0x500,
    SOCKET_HEADER_TYPE__KEEPALIVE = 0x600,
    SOCKET_HEADER_TYPE__NEW_SSL_CON = 0x700,
    SOCKET_HEADER_TYPE__RESPONSE = 0x800,
};

// Message kinds of the application interface carry the frame type values.
enum NetMsgType : UINT32 {
    NET_MSG_TYPE__NOTIFICATION = SOCKET_HEADER_TYPE__NOTIF,
    NET_MSG_TYPE__SNDRCV = SOCKET_HEADER_TYPE__SND_RCV,
    NET_MSG_TYPE__SNDRCV_CB = SOCKET_HEADER_TYPE__SND_RCV_CB,
    NET_MSG_TYPE__CNTRL_NEW_CON = SOCKET_HEADER_TYPE__NEW_CON,
    NET_MSG_TYPE__CNTRL_KEEPALIVE = SOCKET_HEADER_TYPE__KEEPALIVE,
};

constexpr UINT32 SOCKET_HEADER_PREFIX_MASK = 0xFFFF0000;
constexpr UINT32 SOCKET_HEADER_PREFIX = 0x42890000;
constexpr UINT32 SOCKET_OWNER_TYPE__MASK = 0x0000F000;
constexpr UINT32 SOCKET_HEADER_TYPE__MASK = 0x00000F00;
constexpr UINT32 SOCKET_HEADER_VERSION__MASK = 0x000000FF;
constexpr UINT32 SOCKET_HEADER_VERSION = 0x41;
constexpr UINT32 SOCKET_HEADER_VERSION__IGNORE = 0xFF;
constexpr UINT32 SOCKET_HEADER_STATIC = SOCKET_HEADER_PREFIX | SOCKET_HEADER_VERSION;
constexpr UINT32 SOCKET_HEADER_STATIC_IGNORE = SOCKET_HEADER_PREFIX | SOCKET_HEADER_VERSION__IGNORE;

constexpr UINT32 SOCKET_HEADER_PROP__NONE = SOCKET_HEADER_STATIC | SOCKET_HEADER_TYPE__NONE;
constexpr UINT32 SOCKET_HEADER_PROP__NOTIF = SOCKET_HEADER_STATIC | SOCKET_HEADER_TYPE__NOTIF;
constexpr UINT32 SOCKET_HEADER_PROP__SND_RCV = SOCKET_HEADER_STATIC | SOCKET_HEADER_TYPE__SND_RCV;
constexpr UINT32 SOCKET_HEADER_PROP__SND_RCV_CB = SOCKET_HEADER_STATIC | SOCKET_HEADER_TYPE__SND_RCV_CB;
constexpr UINT32 SOCKET_HEADER_PROP__NEW_CON = SOCKET_HEADER_STATIC | SOCKET_HEADER_TYPE__NEW_CON;
constexpr UINT32 SOCKET_HEADER_PROP__LOOPBACK = SOCKET_HEADER_STATIC | SOCKET_HEADER_TYPE__LOOPBACK;
constexpr UINT32 SOCKET_HEADER_PROP__KEEPALIVE = SOCKET_HEADER_STATIC | SOCKET_HEADER_TYPE__KEEPALIVE;
constexpr UINT32 SOCKET_HEADER_PROP__NEW_SSL_CON = SOCKET_HEADER_STATIC | SOCKET_HEADER_TYPE__NEW_SSL_CON;
constexpr UINT32 SOCKET_HEADER_PROP__RESPONSE = SOCKET_HEADER_STATIC | SOCKET_HEADER_TYPE__RESPONSE;
constexpr UINT32 SOCKET_HEADER_PROP__KEEPALIVE_IGNORE_VERSION =
    SOCKET_HEADER_STATIC_IGNORE | SOCKET_HEADER_TYPE__KEEPALIVE;
static_assert(SOCKET_HEADER_PROP__NEW_CON == 0x42890441 && SOCKET_HEADER_PROP__KEEPALIVE == 0x42890641);

// Payload bytes that can travel inside the lead block (short form).
constexpr UINT32 SOCKET_HEADER__META_DATA_LEN = 100;

// Context and group of a keep-alive frame; the context is the general
// message type NET_MSG_TYPE__NET_KA of the shared catalogue.
constexpr UINT32 NET__RECV_GROUP__KA = 1;

typedef struct MOS_PACKED _Socket_Header {
    UINT32 prop;
    UINT32 dataLen;
    UINT32 context;
    UINT32 grpID;
    union {
        UINT32 msgID;
        UINT32 ka_MosVersion;
    };
    union {
        UINT32 chanNum;
        UINT32 ka_NetIdTimeStamp;
        UINT32 responseRC;
    };
    union {
        UINT32 dataLenInExt;
        UINT32 ka_NetIdMagicNumber;
    };
} Socket_Header;
static_assert(sizeof(Socket_Header) == 28);
static_assert(offsetof(Socket_Header, prop) == 0 && offsetof(Socket_Header, dataLen) == 4 &&
              offsetof(Socket_Header, context) == 8 && offsetof(Socket_Header, grpID) == 12 &&
              offsetof(Socket_Header, msgID) == 16 && offsetof(Socket_Header, chanNum) == 20 &&
              offsetof(Socket_Header, dataLenInExt) == 24);

typedef struct MOS_PACKED _Socket_ExtendedHeader {
    Socket_Header header;
    UINT8 metaData[SOCKET_HEADER__META_DATA_LEN];
} Socket_ExtendedHeader;
static_assert(sizeof(Socket_ExtendedHeader) == 128);
static_assert(offsetof(Socket_ExtendedHeader, metaData) == 28);

typedef UINT64 ConId;
constexpr ConId INVALID_CON_ID = 0;

// The connection frame's view of the same 128 bytes: the connection id
// overlays dataLen (low word) and context (high word).
typedef struct MOS_PACKED _Socket_ConHeader {
    UINT32 prop;
    ConId conId;
    UINT8 padding[116];
} Socket_ConHeader;
static_assert(sizeof(Socket_ConHeader) == sizeof(Socket_ExtendedHeader));
static_assert(offsetof(Socket_ConHeader, conId) == offsetof(Socket_Header, dataLen));

// Identity of a process, drawn once at its start; a part of 0 is unknown.
typedef struct _NetIdentifier {
    UINT32 timeStamp;
    UINT32 magicNumber;
} NetIdentifier;
constexpr UINT32 NET_ID_TIME_STAMP_UNKNOWN = 0;
constexpr UINT32 NET_ID_MAGIC_NUMBER_UNKNOWN = 0;
constexpr UINT32 NET_PEER_VERSION__UNKNOWN = 0xFFFFFFFF;

// Both parts known.
BOOL netId_IsKnown(const NetIdentifier *pId);
// Both parts equal.
BOOL netId_IsEqual(const NetIdentifier *pL, const NetIdentifier *pR);

inline UINT32 socketHeader_GetType(const Socket_Header *pHeader)
{
    return pHeader->prop & SOCKET_HEADER_TYPE__MASK;
}
inline UINT32 socketHeader_GetOwnerType(const Socket_Header *pHeader)
{
    return pHeader->prop & SOCKET_OWNER_TYPE__MASK;
}
// NEW_CON, KEEPALIVE, NEW_SSL_CON and RESPONSE: never carry payload.
BOOL socketHeader_IsControl(UINT32 headerType);
// The connection id of a NEW_CON block.
ConId socketHeader_GetConId(const Socket_ExtendedHeader *pExt);

// The receiver's test of a lead block: version 0x41 or 0xFF, prefix 0x4289,
// and for data frames dataLenInExt <= min(dataLen, 100). Refusals are traced.
BOOL netPath_IsHeaderValid(const Socket_Header *pHeader);

// Builders of the control frames into a whole lead block (every byte not
// named is zeroed).
void netPath_BuildNewCon(Socket_ExtendedHeader *pExt, ConId conId, NetOwnerType ownerType, MosNumericVersion version,
                         const NetIdentifier *pOwnId);
void netPath_BuildKeepAlive(Socket_ExtendedHeader *pExt, MosNumericVersion version, const NetIdentifier *pOwnId);
void netPath_BuildSslRequest(Socket_ExtendedHeader *pExt);
void netPath_BuildResponse(Socket_ExtendedHeader *pExt, Mos_RC answer);

// The two wire forms of a frame. Short: the 28-byte header, the payload, then
// padding up to 128 bytes when the payload is shorter than 100 bytes. Full:
// the 128-byte block, then the payload.
struct NetPath_FrameForm {
    BOOL bShort;
    UINT32 inlineLen;  // dataLenInExt of a data frame
    UINT32 headLen;    // 28 (short) or 128 (full) bytes put in front of the payload
    UINT32 paddingLen; // bytes of metaData sent after the payload (short form only)
};
// The form a sender uses for dataLen payload bytes whose first buffer holds
// firstLen bytes.
NetPath_FrameForm netPath_ChooseForm(UINT32 dataLen, UINT32 firstLen);
// Bytes of the frame on the wire.
inline UINT64 netPath_WireLen(const NetPath_FrameForm &form, UINT32 dataLen)
{
    return (UINT64)form.headLen + dataLen + form.paddingLen;
}
