// The media layer: the switches of the device-metadata and RAID-controller
// queries. The queries themselves belong to the media service, which this
// build does not start; the layer only keeps its switches.
#pragma once

#include "mos_rc.h"
#include "mos_types.h"

typedef struct _MosMedia_InitParams {
    BOOL bEnableLsiGeneralInfoQuery;
    BOOL bEnableHpGeneralInfoQuery;
    BOOL bEnableVarnGeneralInfoQuery;
    BOOL bEnableLsiVirtualDiskQuery;
    BOOL bEnableHpVirtualDiskQuery;
    BOOL bEnableVarnVirtualDiskQuery;
} MosMedia_InitParams;

typedef struct _MosMediaLayer {
    MosMedia_InitParams params;
} MosMediaLayer;

// Clears the layer and keeps the switches of pParams (NULL: all off).
// MOS_RC__SUCCESS.
Mos_RC mosMediaLayer_Create(const MosMedia_InitParams *pParams);
// Nothing to release.
void mosMediaLayer_Destroy(void);
// The switches in force.
const MosMedia_InitParams *mosMediaLayer_GetParams(void);
