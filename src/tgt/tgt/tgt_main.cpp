// The data server daemon kav.
#include "mos_assert.h"
#include "probo/server/probo_server.h"
#include "tgt/tgt.h"
#include "tgt_conf/tgt_conf.h"
#include "tgt_t10dif/tgt_t10dif.h"
#include "usr/linux/mos_service.h"
#include "usr/mos_load.h"
#include "usr/security/mos_security.h"

int main(int argc, char *argv[])
{
    // Zeroed because the calls below fill slots 0 and 1; slot 2 reaches the loader as null with
    // length 0.
    MosConfEntry *tables[TGT__NUM_CONF_TABLES] = {};
    UINT32 lengths[TGT__NUM_CONF_TABLES] = {};
    tgtConf_Init(&tables[0], &lengths[0]);
    mosSecurity_GetConfEntry(&tables[1], &lengths[1]);
    const Mos_RC rc = mosLoad_Load(argc, argv, tables, lengths, TGT__NUM_CONF_TABLES, PROBO_EXPORTS_MODULE_TYPE__TGT,
                                   TGT__PROBO_PORT);
    MOS_ASSERT_DESC(rc == MOS_RC__SUCCESS, "runtime start failed");
    // Runs after the load because it overwrites loaded network fields, and before tgt_InitUmt,
    // which sizes the scheduler pool from umtOsThrds.
    tgtConf_InitPerfParams();
    tgtT10Dif_Init(tgtInitParam_G.bT10DifRestartWhenVerifyFail);
    tgt_InitUmt();
    mosService_Start(tgt_ServiceInit, tgt_ServiceStop);
}
