// The first call of a component's main: reads the command line, reads the
// configuration file into the component's key tables and the runtime's own,
// turns the runtime keys into the start parameters and starts the runtime.
// It also owns the directories that other modules ask for.
#pragma once

#include "mos.h"
#include "mos_rc.h"
#include "mos_types.h"
#include "usr/mos_conf.h"

#define MOS_LOAD__NUM_CONF_ENTRIES 65
#define MOS_LOAD__DIR_SIZE 256
// The only NUMA nodes a default may name.
#define MOS_LOAD__MAX_NUMA_NODES 1024

#define MOS_LOAD__USAGE_TEXT                                                                                   \
    "Usage:\nconf_file\nThe name of the configuration file. This name must include full path.\n\nlog_dir\nThe " \
    "directory to which log information is written.\n\nversion\nOutput the module version and exits the "       \
    "process.\n\nhelp\nPrint this help message"

// ppEntries and pVectorLengths hold entriesVector key tables and their row
// counts; their last element is left free and receives the runtime's table.
// Answers mos_Init's result. Ends the process with status 0 after "--help" or
// "--version", and with status 1 and a message without key tables, when the
// named configuration file does not exist or cannot be read, or when the
// trace-level string is not 40 letters from 'A' to 'P'.
Mos_RC mosLoad_Load(int argc, char *argv[], MosConfEntry **ppEntries, UINT32 *pVectorLengths, UINT32 entriesVector,
                    UINT32 module, UINT16 portForProbo);
// Prints the exposed version line.
void mosLoad_PrintVersion(void);

// The "--log_dir" argument, or NULL without one.
const CHAR_A *mosLoad_GetLogDir(void);
// The directories: the key's value, or "<log dir>/../<name>/" when the key is
// empty and a log directory was given, else "".
const CHAR_A *mosLoad_GetCfgDir(void);
const CHAR_A *mosLoad_GetBinDir(void);
const CHAR_A *mosLoad_GetRepDir(void);
const CHAR_A *mosLoad_GetDiagDir(void);
// The start parameters of the last load.
const Mos_InitParam *mosLoad_GetInitParams(void);

// Default of "numa_affinity" for a later load; MOS_LOAD__MAX_NUMA_NODES or
// more ends the process.
void mosLoad_SetDefaultNumaAffinity(UINT64 affinity);
// Default of "exp_milli_wait_dump_traces" for a later load.
void mosLoad_SetDefaultTraceOptions(UINT32 waitForDumpMilli);
