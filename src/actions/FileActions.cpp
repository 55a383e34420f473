/*
 * Copies and deletes files and folders for the script, with component registration where asked.
 * ReadAttributes fills the fields that Run works from. Where a change journal is present, Run
 * records what is needed for rollback before it makes the change, and a failure to record stops
 * the action with the target untouched.
 */
#include "FileActions.h"
#include "../services/FileServices.h"
#include "../services/ChangeJournal.h"
#include "../services/RegistryServices.h"
#include "../services/RestartSafety.h"
#include "../support/SetupLog.h"
#include <shlwapi.h>
#include <string>
#include <vector>

WBRESULT CFileAction::ReadAttributes() {
    WBRESULT r = ReadRequired("Dest", m_strDest);
    if (r == WB_OK) r = ReadRequired("Src", m_strSrc);
    if (r != WB_OK) return r;
    m_bRegister = m_pNode->GetBoolAttribute("Register", 0);
    m_bCmpVer = m_pNode->GetBoolAttribute("CmpVer", 0);
    ReadOptional("os", m_strOs);
    return WB_OK;
}

void CFileAction::AppendExtraDescription(CDualString& text) const {
    if (m_bRegister) AppendFragment(text, L"Register=\"True\"");
    if (m_bCmpVer) AppendFragment(text, L"CmpVer=\"True\"");
}

WBRESULT CFileAction::Run(CSetupContext*) {
    if (SkippedHere(m_strOs)) return WB_OK;
    // Passed to both the journal and RegisterComponent, so that they agree on the bitness.
    const int is64 = Is64BitOnly(m_strOs) ? 1 : 0;
    std::wstring src = m_strSrc.Wide(), dest = m_strDest.Wide();
    const wchar_t last = src.back();
    // The ending of Src selects a tree copy: "C:\pkg\*" becomes "C:\pkg\", while a path already
    // ending in a backslash is used as it is. Register and CmpVer play no part in this branch.
    if (last == L'*' || last == L'\\') {
        if (last == L'*') {
            src.pop_back();
            dest.pop_back();  // the script writes both with a trailing \*
        }
        if (!PathFileExistsW(dest.c_str())) {
            const WBRESULT r = CreateDirectoryPath(dest.c_str());
            if (r != WB_OK) return r;
        }
        return CopyDirectoryTree(src.c_str(), dest.c_str());
    }
    wchar_t folder[MAX_PATH];
    lstrcpynW(folder, dest.c_str(), MAX_PATH);
    // False means nothing could be cut off, so Dest names no folder and is refused.
    if (!PathRemoveFileSpecW(folder)) return ERR_INVALID_DATA;
    WBRESULT r = CreateDirectoryPath(folder);
    if (r != WB_OK) return r;
    IChangeJournal* journal = m_bRegister ? ChangeJournal() : nullptr;
    // The component this one replaces is registered again once it is back.
    if (journal && PathFileExistsW(dest.c_str()) && (r = journal->NoteRegistration(dest.c_str(), is64, true)) != WB_OK)
        return r;
    r = CopyFileReplacing(src.c_str(), dest.c_str(), m_bCmpVer, nullptr);
    if (r != WB_OK) return r;
    // Noted after the copy but before registering, so the journal already knows of the
    // registration if that step is interrupted.
    if (journal && (r = journal->NoteRegistration(dest.c_str(), is64, false)) != WB_OK) return r;
    return m_bRegister ? RegisterComponent(dest.c_str(), is64) : WB_OK;
}

WBRESULT CDelFileAction::ReadAttributes() {
    const WBRESULT r = ReadRequired("Src", m_strSrc);
    if (r != WB_OK) return r;
    m_bUnregister = m_pNode->GetBoolAttribute("Unregister", 0);
    ReadOptional("os", m_strOs);
    return WB_OK;
}

void CDelFileAction::AppendExtraDescription(CDualString& text) const {
    if (m_bUnregister) AppendFragment(text, L"UnRegister=\"True\"");
}

WBRESULT CDelFileAction::Run(CSetupContext*) {
    if (SkippedHere(m_strOs)) return WB_OK;
    IChangeJournal* journal = ChangeJournal();
    // Only an existing file is saved; a missing path or a folder goes straight to
    // DeleteFileForced.
    if (journal && PathFileExistsW(m_strSrc.Wide()) && !PathIsDirectoryW(m_strSrc.Wide())) {
        const WBRESULT r = journal->SaveFile(m_strSrc.Wide(), false);
        if (r != WB_OK) return r;
    }
    return DeleteFileForced(m_strSrc.Wide(), nullptr);
}

WBRESULT CDelDirAction::ReadAttributes() {
    const WBRESULT r = ReadRequired("Src", m_strSrc);
    if (r != WB_OK) return r;
    // Defaults to 1, so a folder with content is removed only if the script turns the check off.
    m_bCheckIsEmpty = m_pNode->GetBoolAttribute("CheckIsEmpty", 1);
    return WB_OK;
}

void CDelDirAction::AppendExtraDescription(CDualString& text) const {
    if (m_bCheckIsEmpty) AppendFragment(text, L"CheckIsEmpty=\"True\"");
}

WBRESULT CDelDirAction::Run(CSetupContext*) {
    // PathIsDirectoryEmptyW is also false for a folder that does not exist, so both a missing
    // folder and one with content end here as success.
    if (m_bCheckIsEmpty && !PathIsDirectoryEmptyW(m_strSrc.Wide())) return WB_OK;
    IChangeJournal* journal = ChangeJournal();
    if (journal && PathIsDirectoryW(m_strSrc.Wide())) {
        // Must come before the deletion, while the folder's content is still there to save.
        const WBRESULT r = journal->SaveFolder(m_strSrc.Wide());
        if (r != WB_OK) return r;
    }
    // By handle first; what stays in use goes at the restart only where that
    // work, done by path as SYSTEM, cannot be steered by a user's junction.
    std::vector<std::wstring> left, stays;
    const WBRESULT r = DeleteDirectoryTreeWithoutRestart(m_strSrc.Wide(), &left);
    // A failure that lists no leftover paths is a real error and is returned. With paths listed,
    // the action goes on and ends in WB_OK.
    if (r == WB_OK || left.empty()) return r;
    // The predicate decides path by path; those it turns down come back in stays and are only
    // logged.
    LeaveForRestart(left, RestartOperationIsSafeFor, &stays);
    for (const std::wstring& path : stays)
        LogLine("%ls stays: in use, and no restart work is left below a folder that users can replace", path.c_str());
    return WB_OK;
}
