/*
 * Builds and checks the lead block that opens each frame. The builders zero the whole block before
 * setting their words, because the header's unions give one word different meanings by frame type.
 * The receiving test therefore looks at the property word first and reads the length words only
 * for data frames. The form choice decides how much payload travels inside the block.
 */
#include "net/net_frame.h"

#include <cstring>

#include "usr/mos_trace.h"

const CHAR_A *NET_OWNER_TYPE__GET_STR(UINT32 ownerType)
{
    // Cases are the table's in-place bit values, so 0x1000 gives "TGT" while a shifted-down 1
    // gives "INVALID".
    switch (ownerType) {
#define NET_OWNER_TYPE__CASE(name, value) \
    case value:                           \
        return #name;
        NET_OWNER_TYPES_TABLE(NET_OWNER_TYPE__CASE)
#undef NET_OWNER_TYPE__CASE
    default:
        return "INVALID";
    }
}

BOOL netId_IsKnown(const NetIdentifier *pId)
{
    return pId->timeStamp != NET_ID_TIME_STAMP_UNKNOWN && pId->magicNumber != NET_ID_MAGIC_NUMBER_UNKNOWN;
}

// Two unknown identities, both all zero, compare equal; only netId_IsKnown tells them apart from a
// real match.
BOOL netId_IsEqual(const NetIdentifier *pL, const NetIdentifier *pR)
{
    return pL->timeStamp == pR->timeStamp && pL->magicNumber == pR->magicNumber;
}

BOOL socketHeader_IsControl(UINT32 headerType)
{
    return headerType == SOCKET_HEADER_TYPE__NEW_CON || headerType == SOCKET_HEADER_TYPE__KEEPALIVE ||
           headerType == SOCKET_HEADER_TYPE__NEW_SSL_CON || headerType == SOCKET_HEADER_TYPE__RESPONSE;
}

ConId socketHeader_GetConId(const Socket_ExtendedHeader *pExt)
{
    ConId conId;
    // The id starts at byte 4, which is not 8-byte aligned, hence the copy instead of a UINT64
    // load.
    memcpy(&conId, reinterpret_cast<const UINT8 *>(pExt) + offsetof(Socket_ConHeader, conId), sizeof(conId));
    return conId;
}

BOOL netPath_IsHeaderValid(const Socket_Header *pHeader)
{
    const UINT32 version = pHeader->prop & SOCKET_HEADER_VERSION__MASK;
    if (version != SOCKET_HEADER_VERSION && version != SOCKET_HEADER_VERSION__IGNORE) {
        MOS_WARNING(MOS_COMP_NET, "Illegal header version(%x)", version);
        return FALSE;
    }
    if ((pHeader->prop & SOCKET_HEADER_PREFIX_MASK) != SOCKET_HEADER_PREFIX) {
        MOS_WARNING(MOS_COMP_NET, "Illegal header prefix(%x)", pHeader->prop & SOCKET_HEADER_PREFIX_MASK);
        return FALSE;
    }
    // Control frames stop here: in a connection or keep-alive frame the dataLenInExt word holds
    // the magic number, so the length test could refuse a good frame.
    if (socketHeader_IsControl(socketHeader_GetType(pHeader))) {
        return TRUE;
    }
    if (pHeader->dataLen < pHeader->dataLenInExt || pHeader->dataLenInExt > SOCKET_HEADER__META_DATA_LEN) {
        MOS_WARNING(MOS_COMP_NET, "Unexpected data length - dataLen(%u) dataLenInExt(%u)", pHeader->dataLen,
                    pHeader->dataLenInExt);
        return FALSE;
    }
    return TRUE;
}

void netPath_BuildNewCon(Socket_ExtendedHeader *pExt, ConId conId, NetOwnerType ownerType, MosNumericVersion version,
                         const NetIdentifier *pOwnId)
{
    memset(pExt, 0, sizeof(*pExt));
    // The mask confines the owner to bits 12-15, keeping prefix, type and version intact.
    pExt->header.prop = SOCKET_HEADER_PROP__NEW_CON | ((UINT32)ownerType & SOCKET_OWNER_TYPE__MASK);
    memcpy(reinterpret_cast<UINT8 *>(pExt) + offsetof(Socket_ConHeader, conId), &conId, sizeof(conId));
    pExt->header.ka_MosVersion = version;
    pExt->header.ka_NetIdTimeStamp = pOwnId->timeStamp;
    pExt->header.ka_NetIdMagicNumber = pOwnId->magicNumber;
}

void netPath_BuildKeepAlive(Socket_ExtendedHeader *pExt, MosNumericVersion version, const NetIdentifier *pOwnId)
{
    memset(pExt, 0, sizeof(*pExt));
    pExt->header.prop = SOCKET_HEADER_PROP__KEEPALIVE;
    pExt->header.context = NET_MSG_TYPE__NET_KA;
    pExt->header.grpID = NET__RECV_GROUP__KA;
    pExt->header.ka_MosVersion = version;
    pExt->header.ka_NetIdTimeStamp = pOwnId->timeStamp;
    pExt->header.ka_NetIdMagicNumber = pOwnId->magicNumber;
}

void netPath_BuildSslRequest(Socket_ExtendedHeader *pExt)
{
    memset(pExt, 0, sizeof(*pExt));
    pExt->header.prop = SOCKET_HEADER_PROP__NEW_SSL_CON;
}

void netPath_BuildResponse(Socket_ExtendedHeader *pExt, Mos_RC answer)
{
    memset(pExt, 0, sizeof(*pExt));
    pExt->header.prop = SOCKET_HEADER_PROP__RESPONSE;
    // Names the request type being answered; the result itself travels in the word data frames use
    // for chanNum.
    pExt->header.msgID = SOCKET_HEADER_TYPE__NEW_SSL_CON;
    pExt->header.responseRC = (UINT32)answer;
}

NetPath_FrameForm netPath_ChooseForm(UINT32 dataLen, UINT32 firstLen)
{
    NetPath_FrameForm form{};
    // With 40 bytes in one buffer the frame is 28 + 40 + 60 padding = 128. With 300 bytes and a
    // first buffer of 80, inlineLen is 100 and the frame 328. A first buffer of 200 takes the full
    // form, 128 + 300 = 428, as does an empty payload, with 128.
    if (dataLen > 0 && firstLen <= SOCKET_HEADER__META_DATA_LEN) {
        form.bShort = TRUE;
        form.headLen = sizeof(Socket_Header);
        if (dataLen >= SOCKET_HEADER__META_DATA_LEN) {
            form.inlineLen = SOCKET_HEADER__META_DATA_LEN;
        } else {
            form.inlineLen = dataLen;
            form.paddingLen = SOCKET_HEADER__META_DATA_LEN - dataLen;
        }
    } else {
        // inlineLen and paddingLen stay 0 from the initializer: no payload byte sits in metaData.
        form.headLen = sizeof(Socket_ExtendedHeader);
    }
    return form;
}
