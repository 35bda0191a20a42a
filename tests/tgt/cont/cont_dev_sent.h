// The manager's side of the link for in-process device tests: every request
// the server sends through the link's send seam is recorded and answered
// with contDevTest_Rc.
#pragma once

#include <atomic>
#include <mutex>
#include <vector>

#include "cont/cont.h"

struct ContDevTestSent {
    UINT32 msgType;
    std::vector<UINT8> body;
};

inline std::mutex contDevTest_SentLock;
inline std::vector<ContDevTestSent> contDevTest_Sent;
inline std::atomic<Mos_RC> contDevTest_Rc{MOS_RC__SUCCESS};

inline Mos_RC contDevTest_RecordRequest(Cont *, UINT32 msgType, UINT32, const void *pBody, UINT32 bodyLen)
{
    std::lock_guard<std::mutex> guard(contDevTest_SentLock);
    const UINT8 *p = static_cast<const UINT8 *>(pBody);
    contDevTest_Sent.push_back({msgType, std::vector<UINT8>(p, p + bodyLen)});
    return contDevTest_Rc.load();
}

// Installs the recorder on pCont's link, with nothing recorded and success as the answer.
inline void contDevTest_RecordSends(Cont *pCont)
{
    {
        std::lock_guard<std::mutex> guard(contDevTest_SentLock);
        contDevTest_Sent.clear();
    }
    contDevTest_Rc = MOS_RC__SUCCESS;
    const ContRudSendOps ops = {contDevTest_RecordRequest, contDevTest_RecordRequest};
    contRud_SetSendOps(&pCont->rud, &ops);
}

inline void contDevTest_ClearSent(void)
{
    std::lock_guard<std::mutex> guard(contDevTest_SentLock);
    contDevTest_Sent.clear();
}

// The recorded requests of msgType, in order.
inline std::vector<ContDevTestSent> contDevTest_SentOf(UINT32 msgType)
{
    std::lock_guard<std::mutex> guard(contDevTest_SentLock);
    std::vector<ContDevTestSent> out;
    for (const ContDevTestSent &s : contDevTest_Sent) {
        if (s.msgType == msgType) {
            out.push_back(s);
        }
    }
    return out;
}
