// Runtime layers a test program stands on, started before its first test and
// stopped in the reverse order after its last; reading an object's record
// the way the debug-query server does; and the trace lines a step writes.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <vector>

#include <string>

#include "mos_obj.h"
#include "mos_rc.h"
#include "support/file_env.h"
#include "usr/mos_trace.h"

// A layer's load and unload routines, as the runtime's loader holds them.
struct KavTest_Layer {
    Mos_RC (*pLoad)(void *pArg);
    void (*pUnload)(void);
};

class KavTest_LayerEnv : public testing::Environment {
public:
    explicit KavTest_LayerEnv(std::initializer_list<KavTest_Layer> layers) : layers_(layers) {}
    void SetUp() override
    {
        for (const KavTest_Layer &layer : layers_) {
            ASSERT_EQ(layer.pLoad(nullptr), MOS_RC__SUCCESS);
            loaded_++;
        }
    }
    void TearDown() override
    {
        while (loaded_ > 0) {
            layers_[--loaded_].pUnload();
        }
    }

private:
    std::vector<KavTest_Layer> layers_;
    size_t loaded_ = 0;
};

// Loads the given layers (KavTest_Layer values) around the tests of the file.
#define KAV_TEST_LAYERS(...)                                                                               \
    KAV_TEST_FILE_ENV(kavTestLayers_G, new KavTest_LayerEnv({__VA_ARGS__}))

// The registry layer itself.
#define KAV_TEST_LAYER__OBJ KavTest_Layer{mosObjLayer_Create, mosObjLayer_Destroy}

// The record of the index-th object of type typeID, filled through the
// registry; every byte the query leaves alone stays 0xFF.
template <typename Record>
Record kavTest_QueryObj(UINT32 typeID, UINT32 index)
{
    Record record;
    memset(static_cast<void *>(&record), 0xFF, sizeof(record));
    MosObj_Type *pType = mosObjType_GetPtrByID(typeID);
    EXPECT_NE(pType, nullptr);
    EXPECT_EQ(mosObjType_SizeAssociated(pType), sizeof(Record));
    MosObj *pObj = mosObjType_GetNthObj(pType, index);
    EXPECT_NE(pObj, nullptr);
    if (pObj != nullptr) {
        mosObj_Query(pObj, pType, &record);
        mosObjType_ReleaseNthObj(pType);
    }
    return record;
}

// Objects registered under typeID.
inline UINT32 kavTest_NumObjs(UINT32 typeID)
{
    MosObj_Type *pType = mosObjType_GetPtrByID(typeID);
    EXPECT_NE(pType, nullptr);
    return pType != nullptr ? mosObjType_GetObjNum(pType) : 0;
}

// The trace lines (error lines included) that body writes, read from
// standard output with the trace layer started for it alone.
template <typename Body>
std::string kavTest_TracesOf(Body body)
{
    MosTrc_InitParams params = {};
    params.bToStdout = TRUE;
    EXPECT_EQ(mosTrcLayer_Create(&params), MOS_RC__SUCCESS);
    testing::internal::CaptureStdout();
    body();
    std::string out = testing::internal::GetCapturedStdout();
    mosTrcLayer_Destroy();
    return out;
}
