// Debug-query object types of the messaging layer, registered once per
// process before any messaging object exists.
#pragma once

#include "mos_obj.h"
#include "mos_types.h"

typedef struct _NetProbo {
    MosObj_Type conObjType;
    MosObj_Type pathObjType;
    MosObj_Type pathMgrObjType;
    MosObj_Type conMngObjType;
    MosObj_Type recvGrpObjType;
    MosObj_Type workGrpObjType;
    MosObj_Type pollType;
    MosObj_Type perfType; // not registered here
} NetProbo;

extern NetProbo netProbo_g;
extern NetProbo *pNetProbo_g; // NULL until netProbo_Register

// Registers the types whose modules exist; a second registration ends the
// process.
void netProbo_Register(void);
// Removes them again (before the registry layer goes), for an orderly end
// of a process or a test program.
void netProbo_Unregister(void);
// The registered types; panics before netProbo_Register.
NetProbo *netProbo_GetTypes(void);
