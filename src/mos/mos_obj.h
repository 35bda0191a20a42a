// Debug-query object registry: every object an operator may inspect embeds a
// MosObj and registers it under its object type; the debug-query server finds
// a type by its id, walks its objects and calls the type's callbacks.
// Registration costs one lock and one list link; nothing is allocated.
//
// Types are registered once by their module's layer start-up and removed by
// its shut-down after all their objects; an object is registered when it is
// created and removed before its memory is freed.
#pragma once

#include <cstddef>

#include "mos_ds_dlist.h"
#include "mos_rc.h"
#include "mos_types.h"
#include "probo/probo_exports.h"
#include "usr/linux/mos_fastlock.h"

MOS_DLIST__TYPEDEF_BASIC_NODE(MosObj_Node);
MOS_DLIST__TYPEDEF_ANCHOR(MosObj_Anchor, MosObj_Node);

// Embedded in the registered object.
typedef struct _MosObj {
    MosObj_Node node;
    const CHAR_A *pName; // the object's own text (may be NULL); must outlive the registration
} MosObj;

// Defined here, after MosObj, because a hash table embeds a MosObj while a
// type links itself into the registry's hash table by a record.
#include "mos_hash.h"

// Fills the type's queryDataSize bytes at pData for one object.
typedef void (*PMosObj_QueryFunc)(MosObj *pObj, const CHAR_A *pName, void *pData);
// Runs a debug command on one object: operation code, argument count and
// that many 64-character texts.
typedef void (*PMosObj_BackDoor)(MosObj *pObj, UINT32 backdoorOp, UINT32 argCount, ProboConfStr *argVec);

// One per kind of object, a global of the registering module.
typedef struct _MosObj_Type {
    MosFastlock_Base lock;     // guards objList, pEnumObj and the cache
    MosObj_Anchor objList;     // registration order
    MosHash_Record hashRec;    // the type's record in the registry
    MosObj *pEnumObj;          // where the open enumeration stands; NULL when none is
    MosObj *pCachedObj;        // found by the last mosObjType_GetNthObj
    UINT32 cachedIndex;
    UINT32 queryDataSize;
    UINT32 typeID;             // a ProboExports_ObjType; 0 while not registered
    PMosObj_QueryFunc pFunc;
    PMosObj_BackDoor pBackdoorFunc; // may be NULL
} MosObj_Type;

// Creates the registry; MOS_RC__NO_RESOURCES when its table cannot be
// allocated, else MOS_RC__SUCCESS. pArgs is not used.
Mos_RC mosObjLayer_Create(void *pArgs);
// Deletes the registry; a type still registered ends the process.
void mosObjLayer_Destroy(void);

// Registers pType under typeID, which must be a listed id not yet registered.
// A query size that differs from the one the exported table fixes for the id
// ends the process: the record size is part of the debug-query wire.
void mosObjType_RegObjType(MosObj_Type *pType, PMosObj_QueryFunc pQueryFunc, PMosObj_BackDoor pBackdoorFunc,
                           UINT32 typeID, UINT32 querySize);
// Removes pType from the registry; an object still registered ends the process.
void mosObjType_UnregObjType(MosObj_Type *pType);
// Appends the unlinked pObj to the type's objects under pName.
void mosObjType_RegObj(MosObj_Type *pType, MosObj *pObj, const CHAR_A *pName);
// Unlinks pObj; an object that is not registered is left alone.
void mosObjType_UnregObj(MosObj_Type *pType, MosObj *pObj);
// The registered type with typeID, or NULL.
MosObj_Type *mosObjType_GetPtrByID(UINT32 typeID);
// Objects registered under the type.
UINT32 mosObjType_GetObjNum(MosObj_Type *pType);
// The type's query record size.
UINT32 mosObjType_SizeAssociated(MosObj_Type *pType);

// Enumeration in registration order, holding the type lock from start to
// stop: registrations of the type wait meanwhile.
void mosObjType_EnumStart(MosObj_Type *pType);
// The next object; NULL after the last.
MosObj *mosObjType_EnumGetNextObj(MosObj_Type *pType);
void mosObjType_EnumStop(MosObj_Type *pType);

// The object at position index (0 first) with the type lock held until
// mosObjType_ReleaseNthObj; NULL, with the lock released, when there are
// fewer objects.
MosObj *mosObjType_GetNthObj(MosObj_Type *pType, UINT32 index);
void mosObjType_ReleaseNthObj(MosObj_Type *pType);

// Fills the type's query record for pObj at pData. Callers hold the type
// lock (enumeration or n-th object), so a query callback must not register
// or unregister objects of its own type.
void mosObj_Query(MosObj *pObj, MosObj_Type *pType, void *pData);
// Copies a name into the name field of a query record (destLen bytes, which
// the caller has zeroed): cut, not terminated, when the name fills the
// field; NULL copies nothing.
void mosObj_CopyQueryName(CHAR_A *pDest, size_t destLen, const CHAR_A *pName);
// Runs the type's debug command on pObj; nothing when the type has none.
void mosObj_Backdoor(MosObj *pObj, MosObj_Type *pType, UINT32 backdoorOp, UINT32 argCount, ProboConfStr *argVec);
