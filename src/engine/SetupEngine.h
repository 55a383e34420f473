#pragma once
#include <windows.h>
#include <string>
#include "SetupContext.h"
#include "PackagedFiles.h"
#include "RollbackJournal.h"
#include "../script/ActionRegistry.h"
#include "../script/SetupScript.h"
#include "../support/DualString.h"
#include "../support/Handles.h"

// Outcome of reading the command line, before the relaunch (if any).
struct CommandLineDecision {
    int mode = RUNMODE_UNSET;
    int silent = 0;
    int isUninstallCopy = 0;
    int deleteSelf = 1;
    int log = 0;                     // /LOG given
    wchar_t logPath[MAX_PATH] = L"";  // its file; empty: a name of its own in the temp folder
};

// Rules of the switches and of the uninstaller file name; argv[0] is skipped.
CommandLineDecision DecideRunMode(int argc, const wchar_t* const* argv, const wchar_t* modulePath);

// What a start does first. The rights come before everything else: without
// them even the protected work folder cannot be filled.
enum StartStep { START_NEED_ADMIN, START_RELAUNCH, START_LOAD };
StartStep DecideStartStep(int mode, bool isAdmin);

// Whether a window of this process could ever be seen: false only when the
// window station's flags were read and lack WSF_VISIBLE (a service, session 0,
// a station of its own). A failed query keeps the pages, as before.
bool IsStationVisible(bool flagsRead, DWORD flags);
// Session 0 where sessions are isolated (Vista and later): services only.
bool IsServiceSession(bool sessionRead, DWORD sessionId, bool sessionsIsolated);
bool SomeoneCanSeeThisProcess();

// Whether a directly started uninstaller (or the uninstall copy) removes its
// own file at its end: the copy always does; the installed uninstaller only
// after its list ran to its end, or nobody could uninstall the product again.
enum SelfRemoval { SELF_STAYS_NOT_UNINSTALL, SELF_REMOVED, SELF_STAYS_UNFINISHED };
SelfRemoval DecideSelfRemoval(int mode, int isUninstallCopy, int deleteSelf, int uninstallFinished);

// The /LOG file: a relative path is taken against the folder the setup was
// started from; without a path, a name made of the product's name (characters
// a file name cannot hold replaced) in the temp folder.
void ResolveLogPath(const wchar_t* requested, const wchar_t* startFolder, const wchar_t* tempFolder,
                    const wchar_t* productName, const SYSTEMTIME& time, wchar_t* out, size_t capacity);

// A folder counts as this program's own only when Administrators or SYSTEM
// own it and it carries the program's protected descriptor.
bool IsProgramFolderDescriptor(PSECURITY_DESCRIPTOR sd);
bool IsProgramFolder(const wchar_t* folder);
// The package's checksum over its bytes in memory: ERR_PACKAGE_DAMAGED when
// it does not hold; a package without one passes (older wbpack), said in the log.
WBRESULT CheckPackageBytes(const uint8_t* bytes, uint32_t length);
// The same test for another descriptor of ours (SDDL, owner Administrators).
bool DescriptorMatches(PSECURITY_DESCRIPTOR sd, const wchar_t* sddl);
bool IsFolderWithDescriptor(const wchar_t* folder, const wchar_t* sddl);
// A folder opened as itself, never through a link, without delete sharing.
CFileHandle OpenFolderAsItself(const wchar_t* folder);
// A folder, and not a link (junction, symbolic link) to one.
bool IsPlainFolder(HANDLE folder);
// A volume that keeps no security (FAT) cannot show whose a folder is, and
// cannot protect one either: found by making a folder and reading it back.
bool TempVolumeKeepsDescriptors();
// A fresh WbKeyPackage_XXXXXXXX\ folder with that descriptor in temp (which
// ends with a backslash), and its marker, held open by `marker`.
WBRESULT CreateProgramFolder(const wchar_t* temp, wchar_t* folder, size_t capacity, CFileHandle* marker);

// A folder of that name with the program's descriptor; fails when it exists.
WBRESULT CreateNamedProgramFolder(const wchar_t* folder);

BOOL ResolveTempFolder(CDualString& out);
int ParseVersionParts(const wchar_t* text, FileVersion* version);

// The progress record of a run, handed to the callback before and after each action.
class CActionProgress : public CRefCounted {
public:
    uint32_t total = 0;
    uint32_t index = 0;
    CDualString actionName;
    CDualString description;  // as the log keeps it
    CDualString shownText;    // the same without the attribute fragments, for a person
    int phase = 0;
    int result = 0;
};

// A report with this phase comes once, before a failed or cancelled run's
// changes are undone; its answer is not read.
constexpr int kPhaseUndoing = 2;

// The element that stopped a run, for the page a person reads.
struct RunFailure {
    std::wstring action;  // its description as the dialog shows it (its element name where it has none); empty: the run itself
    WBRESULT code = WB_OK;
};

// 0 go on / accept, 1 stop, 2 (after an action) retry it.
typedef int (*ProgressCallback)(CActionProgress* progress, void* userData);
enum ProgressDecision { RUN_GO_ON = 0, RUN_STOP = 1, RUN_RETRY = 2 };

enum InstalledVersionState {
    INSTALLED_NONE = 0,
    INSTALLED_EQUAL = 1,
    INSTALLED_LOWER = 2,
    INSTALLED_HIGHER = 3,
};

WBRESULT ReadInstalledVersion(const wchar_t* productCode, FileVersion* version);
WBRESULT OpenNamedMutex(const char* name, HANDLE* out);
WBRESULT CreateNamedMutex(const char* name, HANDLE* out);
BOOL IsUserAdmin();

// The product's logo, which the dialog reads from the work folder itself.
constexpr wchar_t kLogoPath[] = L"\\PackageFiles\\ProgramFiles(x86)\\KTW_65_67_03\\Res\\Logo.png";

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

    // Work folder, package and script (the module defaults to this program).
    // The module stays loaded for the run: files are read from its resource then.
    BOOL LoadPackage(int id, const wchar_t* scriptPath, int onlyScript, HMODULE module = nullptr);
    // The run of the mode's action list, its finish list, and what the dialog asks for.
    BOOL Run(ProgressCallback callback, void* userData);
    BOOL RunFinishList();
    // Undoes what a killed run of this product left in its rollback journal,
    // whatever this run's mode; a run without such a journal does nothing.
    void RecoverInterruptedRun();
    void ReportPendingJournal(const JournalRecovery& pending) const;
    void RequestCancel() { m_cancel = 1; }
    BOOL LookupText(const CDualString& key, CDualString& out) const;
    BOOL GetPackageFolder(CDualString& out) const;
    BOOL CheckSingleInstance(const char* name);
    BOOL CheckInstalledVersion(int* state) const;

    CSetupScript m_script;
    CActionRegistry* m_registry = nullptr;
    CSetupContext m_context;
    HANDLE m_instanceMutex = nullptr;
    unsigned m_language = 1;
    volatile LONG m_cancel = 0;
    // The last run stopped because of a cancel (not a cancel that came after
    // its last action, which changes nothing).
    volatile LONG m_stoppedByCancel = 0;
    int m_deleteSelf = 1;
    int m_isUninstallCopy = 0;
    int m_mode = RUNMODE_UNSET;
    CDualString m_sessionId;
    int m_silent = 0;
    // Nobody can see this process's window station: the run is silent as under /S.
    int m_unseenStation = 0;
    // The uninstall list ran to its end (0, or 3010): only then does a
    // directly started uninstaller remove its own file.
    int m_uninstallFinished = 0;
    int m_selfRemovalDecided = 0;  // DeleteSelf acted (or chose not to) once
    int m_runStarted = 0;  // Run was called: the list was looked for
    RunFailure m_failure;  // set when an element's failure stopped the run
    // Exit status of the uninstall copy that the relaunch waited for.
    DWORD m_relaunchExitCode = 0;
    // The code behind the last LoadPackage or Run answer, for the exit status.
    WBRESULT m_lastLoadCode = WB_OK;
    // What refused the script, in one clause; empty for other load failures.
    std::wstring m_loadProblem;
    WBRESULT m_lastRunCode = WB_OK;
    // SetupInfo's Rollback is true: the install list is journaled, and a
    // failed or cancelled run is undone.
    int m_rollback = 0;
    // SetupInfo's ShowDialog is false: an install or uninstall started by a
    // person runs unseen, as under /S but with its questions and messages.
    int m_showDialog = 1;
    // This run's changes were undone (a failure or a cancel with rollback).
    int m_rolledBack = 0;
    int m_undoIncomplete = 0;  // rolled back, but some of it waits in the journal for the next start
    int m_log = 0;
    wchar_t m_logPath[MAX_PATH] = L"";
    // Set when the process lacks administrator rights: nothing was loaded or started.
    int m_adminRefused = 0;
    // Set when the program's own package fails its checksum before a relaunch.
    int m_packageDamaged = 0;
    // Said in the log and, unless silent, in a box: the package is damaged.
    void ReportDamagedPackage() const;
    // Says in the log, and unless silent in a box, why the package or its script was refused.
    void ReportRefusedPackage() const;
    // The script read from a module's package in memory (this program's by
    // default), nothing written: for the messages of a run that unpacks nothing.
    bool LoadScriptInPlace(HMODULE module = nullptr);
    // The current directory at start, before it became the temp folder.
    wchar_t m_startFolder[MAX_PATH] = L"";
    // Opens the requested log (a product name for the default file name, or
    // null) and writes the run's opening lines; later calls do nothing.
    void StartLog(const wchar_t* productName);

private:
    WBRESULT LoadPackageSteps(int id, const wchar_t* scriptPath, int onlyScript, HMODULE module);
    WBRESULT CreateWorkFolder();
    // Held open without delete sharing for the life of the run, so a later
    // setup can tell the folder of a killed run from one that is in use.
    CFileHandle m_workMarker;
    void DeleteWorkFolder();
    WBRESULT PrepareWorkFolder();
    // The package's files, for the run's life.
    CPackagedFiles m_files;
    CRollbackJournal m_journal;
    WBRESULT RunList(ProgressCallback callback, void* userData);
    void NoteFailure(const wchar_t* action, WBRESULT code);
    void ShowAdminMessage();
    void PrepareLauncherParking();
};

CSetupEngine* GetEngine();
