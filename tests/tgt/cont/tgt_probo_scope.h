// The server's debug-query types registered as the server's start registers
// them, for the life of the object: server objects built meanwhile enter the
// debug query and must be gone before it ends, when every type is removed
// again so that the registry layer can stop. Declare it before the objects
// (and their owners) that it should see.
#pragma once

#include "mos_obj.h"
#include "probo/tgt_probo.h"

class KavTgtProboScope {
public:
    KavTgtProboScope() { tgtProbo_Register(); }
    ~KavTgtProboScope()
    {
        // Every member is a type; those the server does not register stay zero.
        static_assert(sizeof(_TgtProbo) % sizeof(MosObj_Type) == 0);
        MosObj_Type *pTypes = reinterpret_cast<MosObj_Type *>(&tgtProbo_g);
        for (size_t i = 0; i < sizeof(_TgtProbo) / sizeof(MosObj_Type); i++) {
            if (pTypes[i].typeID != 0) {
                mosObjType_UnregObjType(&pTypes[i]);
            }
        }
        pTgtProbo_g = nullptr;
    }
    KavTgtProboScope(const KavTgtProboScope &) = delete;
    KavTgtProboScope &operator=(const KavTgtProboScope &) = delete;
};
