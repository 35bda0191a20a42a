// The server's debug-query object types. They are registered once, before
// the root object is built; a module that registers a debug object first
// checks that pTgtProbo_g is set.
#pragma once

#include "mos_obj.h"

typedef struct _TgtProbo {
    MosObj_Type fileObjType;
    MosObj_Type stmpObjType;
    MosObj_Type zmpObjType;
    MosObj_Type perfParamsObjType;
    MosObj_Type rcacheObjType;
    MosObj_Type rcacheNetBufObjType;
    MosObj_Type kaliveObjType;
    MosObj_Type conMonitorObjType;
    MosObj_Type iohObjType;
    MosObj_Type combObjType;
    MosObj_Type raidLayerObjType;
    MosObj_Type raidObjType;
    MosObj_Type raidPoolObjType;
    MosObj_Type tgtObjType;
    MosObj_Type devObjType;
    MosObj_Type volObjType;
    MosObj_Type headObjType;
    MosObj_Type vtreeObjType;
    MosObj_Type fcacheObjType;
    MosObj_Type fcacheDevObjType;
    MosObj_Type exmObjType;
    MosObj_Type rudObjType;
} _TgtProbo;

extern _TgtProbo tgtProbo_g;
// NULL until tgtProbo_Register has run.
extern _TgtProbo *pTgtProbo_g;

// Clears tgtProbo_g, registers the types whose modules this server has, and
// sets pTgtProbo_g.
void tgtProbo_Register(void);
// pTgtProbo_g; ends the process while the types are not registered.
_TgtProbo *tgtProbo_Get(void);

// Objects that programs build without the server's types (tests of one
// module) stay out of the debug query: these register pObj under the type
// member of the server's types only when those are registered, and
// unregister it then (an object that never was registered is left alone).
#define TGT_PROBO__REG_OBJ(member, pObj)                                \
    do {                                                                \
        if (pTgtProbo_g != nullptr) {                                   \
            mosObjType_RegObj(&pTgtProbo_g->member, (pObj), nullptr);   \
        }                                                               \
    } while (0)
#define TGT_PROBO__UNREG_OBJ(member, pObj)                              \
    do {                                                                \
        if (pTgtProbo_g != nullptr) {                                   \
            mosObjType_UnregObj(&pTgtProbo_g->member, (pObj));          \
        }                                                               \
    } while (0)
