/*
 * Runs the script's action list for the current mode, one element at a time, and reports to a
 * callback before and after each. Run wraps RunList: for an install with rollback it starts the
 * journal first, then discards it on success or undoes the changes after a failure or cancel. The
 * outcome is left in members such as m_lastRunCode, m_stoppedByCancel and m_rolledBack, which
 * RunFinishList reads, so Run comes before RunFinishList. The rest tests for administrator rights
 * and shows messages, whose texts come from the script, if need be read straight from the package
 * in memory.
 */
#include "../services/ChangeJournal.h"
#include "../services/FileServices.h"
#include "SetupEngine.h"
#include "../package/PackedReader.h"
#include "../script/Expansion.h"
#include "../support/SystemInfo.h"
#include "../support/SetupLog.h"
#include "../support/Handles.h"
#include "../support/SafeString.h"
#include "../support/ResultText.h"
#include <cstring>
#include <memory>

namespace {

// A mode without a list gives null, which RunList turns into ERR_NOT_FOUND before any action is
// created.
const char* RunListName(int mode) {
    switch (mode) {
    case RUNMODE_INSTALL: return "Insall";  // the scripts' own spelling of the install list
    case RUNMODE_UNINSTALL: return "Uninstall";
    default: return nullptr;
    }
}

const char* FinishListName(int mode) {
    switch (mode) {
    case RUNMODE_INSTALL: return "Install Finish";
    case RUNMODE_UNINSTALL: return "Uninstall Finish";
    default: return nullptr;
    }
}

// Without a callback the answer is to go on, so an unattended caller can pass null.
int Report(ProgressCallback callback, CActionProgress* progress, void* userData) {
    return callback ? callback(progress, userData) : RUN_GO_ON;
}

// Elements that run code of their own (a component's registration, a started
// program), which may add to the keys the journal keeps without its seeing.
bool RunsCodeOfItsOwn(CScriptNode* element) {
    const char* name = element->GetName();
    // A File element without a Register attribute counts as plain, since the default is 0.
    return strcmp(name, "StartProcess") == 0 || (strcmp(name, "File") == 0 && element->GetBoolAttribute("Register", 0));
}

// Frees the SID on every way out of IsUserAdmin. Memory from AllocateAndInitializeSid must go back
// through FreeSid, not LocalFree.
struct CSidOwner {
    PSID sid = nullptr;
    ~CSidOwner() { if (sid) FreeSid(sid); }
};

}  // namespace

// Asks Windows whether the current token would be let in by a descriptor that admits
// Administrators alone. AccessCheck accepts only an impersonation token, so the thread first
// impersonates its own process. Each failure on the way answers FALSE. Under UAC, an
// administrator's unelevated token carries the group for denial only and therefore gets FALSE as
// well.
BOOL IsUserAdmin() {
    if (!ImpersonateSelf(SecurityImpersonation)) return FALSE;
    BOOL answer = FALSE;
    HANDLE raw = nullptr;
    if (!OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, FALSE, &raw)) {
        // The process token is tried only when the thread has none; another error ends the test.
        // RevertToSelf is needed on this way out too, or the thread would go on impersonating.
        if (GetLastError() != ERROR_NO_TOKEN || !OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) {
            RevertToSelf();
            return FALSE;
        }
    }
    CHandle token(raw);
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    CSidOwner admins;
    if (AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0,
                                 &admins.sid)) {
        // A private descriptor that grants access to Administrators only: a token
        // where that group is present only for denial does not pass.
        CLocalMem sdBlock(LocalAlloc(LPTR, SECURITY_DESCRIPTOR_MIN_LENGTH));
        // Room for the list with one entry: 8 bytes of ACL header, 8 of entry header and mask, and
        // the SID. This SID has two subauthorities, so it is 8 + 2 * 4 = 16 bytes long, which
        // makes aclSize 32; the block and the ACL get 8 more.
        const DWORD aclSize = GetLengthSid(admins.sid) + 16;
        CLocalMem aclBlock(LocalAlloc(LPTR, aclSize + 8));
        auto* sd = static_cast<PSECURITY_DESCRIPTOR>(sdBlock.Get());
        auto* acl = static_cast<PACL>(aclBlock.Get());
        // The steps build on each other, and the first that fails leaves the answer at FALSE.
        // Owner and group must be set as well, because AccessCheck refuses a descriptor that lacks
        // either.
        if (sd && acl && InitializeSecurityDescriptor(sd, SECURITY_DESCRIPTOR_REVISION) &&
            InitializeAcl(acl, aclSize + 8, ACL_REVISION) && AddAccessAllowedAce(acl, ACL_REVISION, 3, admins.sid) &&
            SetSecurityDescriptorDacl(sd, TRUE, acl, FALSE) && SetSecurityDescriptorOwner(sd, admins.sid, FALSE) &&
            SetSecurityDescriptorGroup(sd, admins.sid, FALSE) && IsValidSecurityDescriptor(sd)) {
            // The bits are private to this test: 1 stands for read, 2 for write, and the entry
            // above grants 3, which is both. The check below asks for bit 1, so no generic right
            // has to be mapped, but AccessCheck demands a mapping all the same.
            GENERIC_MAPPING mapping = {1, 2, 0, 3};
            // A PRIVILEGE_SET with one privilege takes 20 bytes; the other 64 leave room for more.
            BYTE privileges[20 + 64];
            DWORD privilegesLength = sizeof privileges, granted = 0;
            BOOL status = FALSE;
            // The return value says only that the check could be made; whether access was granted
            // is in status.
            if (AccessCheck(sd, token.Get(), 1, &mapping, reinterpret_cast<PPRIVILEGE_SET>(privileges),
                            &privilegesLength, &granted, &status))
                answer = status;
        }
    }
    // If the thread cannot drop the impersonation, the answer is FALSE even when the check had
    // passed.
    if (!RevertToSelf()) answer = FALSE;
    return answer;
}

// Checks the package's checksum, finds the script's entry and loads it into m_script, with its
// variables expanded. On false, m_script may hold a script that was only partly processed, so a
// caller that goes on using it clears it first, as ShowAdminMessage does.
bool CSetupEngine::LoadScriptInPlace(HMODULE module) {
    const uint8_t* bytes = nullptr;
    uint32_t length = 0;
    if (!LoadPackageResource(module ? module : GetModuleHandleW(nullptr), kPackageResourceId, &bytes, &length) ||
        CheckPackageBytes(bytes, length) != WB_OK)
        return false;
    CPackageArchive archive;
    archive.Attach(bytes, length);
    CPackageEntryList list;
    if (!archive.ReadFileList(list)) return false;
    for (const CPackageEntry& e : list) {
        if ((e.flags & wbpkg::kFolderFlag) || CompareNoCaseW(e.relativePath.c_str(), L"\\PackageFiles\\SetupScript.xml") != 0)
            continue;
        // The size comes from the package's list, so it is held to the limit before memory is
        // taken for it.
        if (e.size > wbscript::kMaxScriptBytes) return false;
        std::string text;
        if (!archive.Info().compressed) {
            // In an uncompressed package the entry's offset counts from the start of the package
            // bytes.
            text.assign(reinterpret_cast<const char*>(bytes) + e.offset, e.size);
        } else {
            // wbpack puts the script first in the stream: nothing else is decoded for it.
            if (e.offset != 0) return false;
            wbpkg::PackedReader reader(bytes, archive.Info());
            // The reader hands over the decoded bytes in pieces, which are joined here; returning
            // true asks for the next one.
            if (!reader.Read(e.size, [&text](const void* b, size_t n) {
                    text.append(static_cast<const char*>(b), n);
                    return true;
                }))
                return false;
        }
        CDualString temp;
        // The order matters: the built-in variables need the temp folder and must be defined
        // before the script's variables are expanded.
        return m_script.LoadText(text.data(), text.size()) == WB_OK && ResolveTempFolder(temp) &&
               m_script.DefineBuiltinVariables(temp.Encoded()) && m_script.ExpandVariables() == WB_OK;
    }
    return false;
}

void CSetupEngine::ShowAdminMessage() {
    // A silent run never waits on a box that nobody will answer.
    if (m_silent) return;
    // The product's own words, in its language, from the package as it lies in memory.
    if (!LoadScriptInPlace()) m_script.Clear();
    // The English texts are put in first, so there is something to show when no script could be
    // loaded.
    CDualString caption(L"Tips", 65001), text(L"The program need administrator privileges for running!", 65001);
    m_script.GetString("ProductName", caption);
    m_script.GetString("IDS_NEED_ADMIN", text);
    MessageBoxW(nullptr, text.Wide(), caption.Wide(), MB_ICONERROR);
}

// Each packaged file that a single File element uses is moved to its place,
// not copied: its bytes are written once, and the temp volume does not hold
// the product twice.
BOOL CSetupEngine::Run(ProgressCallback callback, void* userData) {
    // The results of an earlier run are cleared, but m_cancel is not: a cancel requested before
    // the run stops it ahead of its first action.
    m_runStarted = 1;
    m_rolledBack = 0;
    m_undoIncomplete = 0;
    m_stoppedByCancel = 0;
    // Only an install is journaled; without administrator rights the list
    // refuses to start anyway.
    const bool journaled = m_rollback && m_context.mode == RUNMODE_INSTALL && IsUserAdmin();
    if (journaled) {
        JournalRecovery pending;
        // The journal must stand before the first change. When it cannot be started, the run ends
        // here with no action executed, rather than going on without a way back.
        const WBRESULT begun = m_journal.Begin(m_context.productCode.Wide(), &pending);
        if (begun != WB_OK) {
            if (begun == ERR_JOURNAL_PENDING) ReportPendingJournal(pending);
            else LogLine("rollback: the journal could not be started: 0x%08X (%ls): nothing done", begun, LogCause(begun).c_str());
            m_lastRunCode = begun;
            return FALSE;
        }
        LogLine("rollback: on; the journal is in %ls", m_journal.Folder().c_str());
        // From here the file and registry services can record their changes in this journal; the
        // pointer is taken back once the list has ended.
        SetChangeJournal(&m_journal);
    }
    m_lastRunCode = RunList(callback, userData);
    // Files written straight from a compressed package were read before its
    // check: a run that used them ends with it.
    if (m_lastRunCode == WB_OK && !m_stoppedByCancel) m_lastRunCode = m_files.Verify();
    // The package check above has already put its result into m_lastRunCode, so a package that
    // fails it only at the end is still rolled back.
    if (journaled) {
        SetChangeJournal(nullptr);
        // Both tests are needed: a cancel noticed between two actions comes back from RunList as
        // WB_OK, with only m_stoppedByCancel set.
        if (m_lastRunCode == WB_OK && !m_stoppedByCancel) {
            m_journal.Discard();
        } else {
            // The dialog says that the changes are being undone (a report of phase 2).
            if (callback) {
                CActionProgress undoing;
                undoing.phase = kPhaseUndoing;
                callback(&undoing, userData);
            }
            const WBRESULT undone = m_journal.Undo();
            m_rolledBack = 1;
            m_undoIncomplete = undone != WB_OK ? 1 : 0;
            // Such a cancel gets its own code here, or a run whose changes were undone would be
            // answered as a success. Without a journal the WB_OK stays and Run returns TRUE, so
            // callers must look at m_stoppedByCancel too.
            if (m_lastRunCode == WB_OK) m_lastRunCode = ERR_CANCELLED;
            LogLine("rollback: the run's changes are undone: 0x%08X", undone);
        }
    }
    if (m_context.mode == RUNMODE_UNINSTALL && m_lastRunCode == WB_OK && !m_stoppedByCancel) m_uninstallFinished = 1;
    return m_lastRunCode == WB_OK;
}

void CSetupEngine::RecoverInterruptedRun() {
    JournalRecovery recovery;
    // Works by product code and does not touch m_journal, so it can run in a mode that keeps no
    // journal itself. The box appears only when something was really undone.
    CRollbackJournal::RecoverInterrupted(m_context.productCode.Wide(), &recovery);
    if (!recovery.undone || m_silent) return;
    CDualString caption(L"Setup", 65001), text;
    m_script.GetString("ProductName", caption);
    if (m_script.GetString("IDS_ROLLBACK_RECOVERED", text) != WB_OK)
        text = CDualString(L"An earlier installation of this product was interrupted. The changes it had made were undone.",
                           65001);
    MessageBoxW(nullptr, text.Wide(), caption.Wide(), MB_ICONINFORMATION);
}

// A journal that stays blocks every run with rollback of the product until an
// administrator has seen to it: said in the log and (unless silent) in a box,
// with its place and what to do.
void CSetupEngine::ReportPendingJournal(const JournalRecovery& pending) const {
    wchar_t text[1400];
    // The same text serves the log and the box, so a silent run still leaves the full instructions
    // behind.
    SafeFormatW(text, 1400,
                L"An interrupted installation of this product left a rollback journal in %ls, which is kept: %ls. "
                L"An administrator must put back or remove what it holds, then delete that folder and the key "
                L"HKEY_LOCAL_MACHINE\\%ls\\%ls. Until then the product cannot be installed with rollback.",
                pending.folder.c_str(), pending.reason.empty() ? L"see the log" : pending.reason.c_str(),
                kJournalEntriesKey, JournalEntryName(m_context.productCode.Wide()).c_str());
    LogLine("rollback: %ls", text);
    if (m_silent) return;
    CDualString caption(L"Setup", 65001);
    m_script.GetString("ProductName", caption);
    MessageBoxW(nullptr, text, caption.Wide(), MB_ICONERROR);
}

// Rights, descriptions and the list are checked before the first action, so a refusal there leaves
// the system unchanged. The sections found are owned here; the elements belong to the list, which
// also keeps the position of the walk. An empty list ends with WB_OK.
WBRESULT CSetupEngine::RunList(ProgressCallback callback, void* userData) {
    CActionProgress progress;
    if (!IsUserAdmin()) {
        LogLine("not running as an administrator: nothing done");
        ShowAdminMessage();
        return ERR_GENERAL_FAILURE;
    }
    std::unique_ptr<CScriptNode> descriptions(m_script.FindSection("ActionDescString", nullptr));
    if (!descriptions) {
        LogLine("the script has no ActionDescString section (in a Config of at most 128 elements)");
        NoteFailure(L"", ERR_XML_ELEMENT_NOT_FOUND);
        return ERR_NOT_FOUND;
    }
    const char* listName = RunListName(m_context.mode);
    std::unique_ptr<CScriptNode> list(listName ? m_script.FindSection("Action", listName) : nullptr);
    if (!list) {
        if (listName)
            LogLine("the script has no list \"%hs\" (<Action name=\"%hs\">, in a Config of at most 128 elements)",
                    listName, listName);
        else
            LogLine("the script format has no list for this mode");
        NoteFailure(L"", ERR_XML_ELEMENT_NOT_FOUND);
        return ERR_NOT_FOUND;
    }
    LogLine("list \"%hs\": %u actions", listName, unsigned(list->GetChildCount()));

    progress.total = uint32_t(list->GetChildCount());
    progress.index = 0;
    WBRESULT code = WB_OK;
    for (CScriptNode* element = list->GetFirstChild(); element; element = list->GetNextChild()) {
        // The cancel is looked at between elements, so an action that has begun is finished first.
        if (m_cancel == 1) {  // the dialog learns of it from m_stoppedByCancel
            m_stoppedByCancel = 1;
            LogLine("cancelled before action %u of %u", progress.index + 1, progress.total);
            return WB_OK;
        }
        progress.actionName = CDualString(element->GetName(), CodePageForEncoding(m_script.m_nEncoding), 65001);
        std::unique_ptr<CSetupAction> action(m_registry ? m_registry->CreateAction(element) : nullptr);
        if (!action) {
            LogLine("action %u of %u: %ls (line %d): no action carries this element: stopped", progress.index + 1,
                    progress.total, progress.actionName.Wide(), element->GetLine());
            NoteFailure(progress.actionName.Wide(), ERR_XML_ELEMENT_NOT_FOUND);
            progress.result = -1;
            // The answer is not read: in this list an unknown element ends the run whatever the
            // callback says, while RunFinishList skips it.
            Report(callback, &progress, userData);
            return ERR_NOT_FOUND;
        }
        // Each pass is one attempt at the same element; a retry also describes it and asks the
        // callback again.
        for (;;) {
            progress.phase = 0;
            progress.result = 0;
            code = action->Describe(descriptions.get(), &m_context, progress.description);
            progress.shownText = action->m_shownDescription;
            if (code != WB_OK) {
                LogLine("action %u of %u: %ls (line %d): cannot be described: %ls: 0x%08X: stopped",
                        progress.index + 1, progress.total, progress.actionName.Wide(), element->GetLine(),
                        action->m_problem.c_str(), code);
                NoteFailure(progress.actionName.Wide(), code);
                return code;
            }
            // Only RUN_STOP matters before an action; another answer, RUN_RETRY included, lets it
            // start.
            if (Report(callback, &progress, userData) == RUN_STOP) {
                if (m_cancel == 1) m_stoppedByCancel = 1;
                LogLine("cancelled before action %u of %u", progress.index + 1, progress.total);
                return ERR_CANCELLED;
            }
            if (m_journal.Active() && RunsCodeOfItsOwn(element)) m_journal.BeginElement();
            code = action->Execute(&m_context);
            // What the element left is noted, so an undo never destroys a later change there.
            if (m_journal.Active()) m_journal.Settle();
            // The index counts finished actions: for the third of five, the callback sees 2 before
            // and 3 after. A retry takes it back to 2, so the next attempt reports the same
            // numbers.
            ++progress.index;
            progress.result = int(code);
            progress.phase = 1;
            // Without a callback, -1 matches neither retry nor stop, so the list goes on and the
            // log says "recorded" for a failure.
            const int answer = callback ? Report(callback, &progress, userData) : -1;
            const wchar_t* decision = answer == RUN_RETRY  ? L"retried"
                                      : answer == RUN_STOP ? L"stopped"
                                      : code == WB_OK      ? L"accepted"
                                      : callback           ? L"tolerated"
                                                           : L"recorded";
            if (code == WB_OK)
                LogLine("action %u of %u: %ls \"%ls\": 0x%08X: %ls", progress.index, progress.total,
                        progress.actionName.Wide(), progress.description.Wide(), code, decision);
            else  // the cause in words beside the code
                LogLine("action %u of %u: %ls \"%ls\": 0x%08X (%ls): %ls", progress.index, progress.total,
                        progress.actionName.Wide(), progress.description.Wide(), code,
                        (action->m_problem.empty() ? LogCause(code) : action->m_problem).c_str(), decision);
            if (answer == RUN_RETRY) {
                --progress.index;
                code = WB_OK;
                continue;
            }
            if (answer == RUN_STOP) {
                // A stop that follows a cancel is not blamed on the element; otherwise the element
                // is noted for the failure page, by its shown text or, where that is empty, its
                // name.
                if (m_cancel == 1) m_stoppedByCancel = 1;
                else NoteFailure(progress.shownText.IsEmpty() ? progress.actionName.Wide() : progress.shownText.Wide(), code);
                return ERR_CANCELLED;
            }
            // A failure the callback tolerated is thus forgotten, and the list can still end with
            // WB_OK.
            if (callback) code = WB_OK;  // the callback accepted the outcome
            break;
        }
    }
    return code;
}

void CSetupEngine::NoteFailure(const wchar_t* action, WBRESULT code) {
    // Null becomes an empty text, because a std::wstring cannot be assigned from a null pointer. A
    // later call replaces what was noted before.
    m_failure.action = action ? action : L"";
    m_failure.code = code;
}

// Runs without callback, retry or journal. A missing list answers FALSE, as a failed element does;
// a cancelled run that was not rolled back answers TRUE with nothing executed.
BOOL CSetupEngine::RunFinishList() {
    const char* listName = FinishListName(m_context.mode);
    std::unique_ptr<CScriptNode> list(listName ? m_script.FindSection("Action", listName) : nullptr);
    if (!list) {
        LogLine("no finish list \"%hs\"", listName ? listName : "");
        return FALSE;
    }
    LogLine("finish list \"%hs\": %u elements", listName, unsigned(list->GetChildCount()));
    for (CScriptNode* element = list->GetFirstChild(); element; element = list->GetNextChild()) {
        // A cancel that was rolled back still runs the finish list, as a failure does.
        if (m_stoppedByCancel && !m_rolledBack) return TRUE;
        std::unique_ptr<CSetupAction> action(m_registry ? m_registry->CreateAction(element) : nullptr);
        if (!action) continue;  // the finish lists skip what they do not know
        const WBRESULT r = action->Execute(&m_context);
        if (r == WB_OK) LogLine("finish list: %hs: 0x%08X", element->GetName(), r);
        else LogLine("finish list: %hs: 0x%08X (%ls)", element->GetName(), r, LogCause(r).c_str());
        // The first failure ends the list, and the elements after it are not run.
        if (r != WB_OK) return FALSE;
    }
    return TRUE;
}

BOOL CSetupEngine::LookupText(const CDualString& key, CDualString& out) const {
    return m_script.GetString(key.Ansi(), out) == WB_OK;
}

BOOL CSetupEngine::GetPackageFolder(CDualString& out) const {
    // The folder is handed over as it stands, and the answer is TRUE even if it is empty.
    out = m_context.packageFolder;
    return TRUE;
}
