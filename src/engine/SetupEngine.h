#pragma once
#include <windows.h>
#include "SetupContext.h"
#include "../script/ActionRegistry.h"
#include "../script/SetupScript.h"
#include "../support/DualString.h"

// Outcome of reading the command line, before the relaunch (if any).
struct CommandLineDecision {
    int mode = RUNMODE_UNSET;
    int silent = 0;
    int isUninstallCopy = 0;
    int deleteSelf = 1;
};

// Rules of the switches and of the uninstaller file name; argv[0] is skipped.
CommandLineDecision DecideRunMode(int argc, const wchar_t* const* argv, const wchar_t* modulePath);

BOOL ResolveTempFolder(CDualString& out);

class CSetupEngine {
public:
    CSetupEngine();
    virtual ~CSetupEngine();
    CSetupEngine(const CSetupEngine&) = delete;
    CSetupEngine& operator=(const CSetupEngine&) = delete;

    BOOL ParseCommandLine(int* relaunched);
    BOOL ApplyCommandLine(const wchar_t* commandLine, const wchar_t* modulePath, int* relaunched);
    BOOL RelaunchAsUninstallCopy();
    void ApplyWorkDirectory();
    int ReleaseResources();
    int DeleteSelf();

    CSetupScript m_script;
    CActionRegistry* m_registry = nullptr;
    CSetupContext m_context;
    HANDLE m_instanceMutex = nullptr;
    unsigned m_language = 1;
    volatile LONG m_cancel = 0;
    int m_deleteSelf = 1;
    int m_isUninstallCopy = 0;
    int m_mode = RUNMODE_UNSET;
    CDualString m_sessionId;
    int m_silent = 0;
    // Path of the uninstall copy started by the relaunch (empty otherwise).
    CDualString m_relaunchTarget;
};

CSetupEngine* GetEngine();
