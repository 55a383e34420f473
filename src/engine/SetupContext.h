/*
 * Declares the run modes and the reference-counted state that one run shares.
 */
#pragma once
#include "../support/DualString.h"
#include "../support/RefCounted.h"
#include "../services/FileVersion.h"

enum RunMode : int {
    // No mode switch seen yet: DecideRunMode accepts a switch only while this stands, so the first
    // one wins.
    RUNMODE_UNSET = -1,
    RUNMODE_INSTALL = 0,
    RUNMODE_REPAIR = 1,
    RUNMODE_UPGRADE = 2,
    RUNMODE_UNINSTALL_LAUNCH = 3,
    RUNMODE_UNINSTALL = 4,
};

// The run context handed to every action.
class CSetupContext : public CRefCounted {
public:
    int mode = RUNMODE_INSTALL;
    int silent = 0;
    CDualString sessionId;
    CDualString productCode;
    CDualString productName;
    CDualString publisher;
    FileVersion version;
    CDualString installDir;
    CDualString packageFolder;
};
