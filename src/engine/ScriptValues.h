#pragma once
#include <string>
#include "../script/SetupScript.h"
#include "../services/FileVersion.h"
#include "../support/DualString.h"

// What the engine reads from a loaded script before anything runs.
struct ScriptValues {
    CDualString productCode, productName, publisher, installDir;
    FileVersion version;
    bool rollback = false;
    bool showDialog = true;
};

// After the script's Load: defines its built-in variables for the work
// folder `folder` (narrow, with its trailing backslash), expands its text and
// reads the values. A refusal keeps its result code and says its cause in
// `cause`: the value, element or line, in one clause.
WBRESULT ReadScriptValues(CSetupScript& script, const char* folder, ScriptValues* values, std::wstring* cause);
