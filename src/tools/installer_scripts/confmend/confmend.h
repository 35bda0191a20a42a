// confmend: sets, replaces or deletes one key in the configuration file of an
// installed component and, when asked, stops the component so that the
// node's service supervisor starts it again with the new value.
//
// The program passes the fixed installation root and the system's pkill; the
// root and the stopping program are parameters so that the logic can run on
// a tree of its own without touching an installed node.
#pragma once

#include "mos_rc.h"
#include "mos_types.h"

#define CONFMEND__ROOT "/opt/qor/vostrel/"
#define CONFMEND__PKILL "pkill"
#define CONFMEND__CONF_FILE "/cfg/conf.txt"
#define CONFMEND__TMP_FILE "/cfg/conf_tmp.txt"
// Characters of each of the two file paths.
#define CONFMEND__MAX_PATH_LEN 255
// The result of a command line of the wrong length.
#define CONFMEND__BAD_ARG_COUNT (-1)

typedef struct _ConfmendEnv {
    const CHAR_A *pRoot;         // installation root, ending in '/'
    const CHAR_A *pPkillProgram; // found through PATH when it holds no '/'
} ConfmendEnv;

// Runs one command line (argv[0] is the program's name; then TYPE KEY
// [VALUE] RESTART). Returns MOS_RC__SUCCESS, a Mos_RC of the failure, or
// CONFMEND__BAD_ARG_COUNT. Writes nothing to the terminal.
int confmend_Run(int argc, char *const argv[], const ConfmendEnv *pEnv);
// The exit status of a result of confmend_Run: 0 for MOS_RC__SUCCESS, else
// the result's low eight bits.
int confmend_ExitStatus(int result);
// The directory name of the component of index type (static text), or NULL
// for an index the tool does not accept.
const CHAR_A *confmend_ComponentName(INT64 type);
