// Uthread class ids for code that every component of the cluster shares (the
// messaging layer among it). Each component numbers its classes in a table of
// its own that begins with the shared ones; shared code asks for an id only
// through common_GetUmtClassId, which calls the getter the component
// installed at start-up.
#pragma once

#include "mos_types.h"
#include "umt/mos_umt_class.h"

typedef MosUmtClassId (*PCommon_GetUmtClassIdFunc)(UINT32 classType);

extern PCommon_GetUmtClassIdFunc common_GetClassIdFunc_G;

// Installs the component's getter (not NULL).
void common_UmtClassInit(PCommon_GetUmtClassIdFunc getter);
// The id of classType (a MosUmtCommonClassType or a component's own type)
// through the installed getter; without one the process ends.
MosUmtClassId common_GetUmtClassId(UINT32 classType);
