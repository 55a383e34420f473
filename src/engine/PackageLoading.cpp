#include "SetupEngine.h"
#include "../support/ResultText.h"
#include "ScriptValues.h"
#include "SourceUse.h"
#include "../package/PackageArchive.h"
#include "../package/PackageChecksum.h"
#include "../script/Expansion.h"
#include "../services/FileServices.h"
#include "../support/Handles.h"
#include "../support/SafeString.h"
#include "../support/SetupLog.h"
#include "../support/SystemInfo.h"
#include <sddl.h>
#include <aclapi.h>
#include <algorithm>
#include <cstring>

namespace {

// Owned by Administrators; Administrators and SYSTEM may change the work
// folder, users may only read and run what is in it. Protected, so the temp
// folder's own rights do not apply.
const wchar_t kWorkFolderAcl[] = L"O:BAD:P(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)(A;OICI;0x1200a9;;;BU)";
constexpr int kWorkFolderAttempts = 16;
const wchar_t kWorkMarker[] = L"WbSetup.running";
// A stale folder whose removal fails is tried again this long in all: a file
// in it may still be closing with the process that held it.
constexpr DWORD kSweepRetryBudgetMs = 2000;
constexpr DWORD kSweepRetryStepMs = 100;

bool SameSidAs(PSID sid, WELL_KNOWN_SID_TYPE type) {
    BYTE buffer[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof buffer;
    return sid && CreateWellKnownSid(type, nullptr, buffer, &size) && EqualSid(sid, buffer);
}

bool SameAces(const ACL* a, const ACL* b) {
    if (!a || !b || a->AceCount != b->AceCount) return false;
    for (DWORD i = 0; i < a->AceCount; ++i) {
        void* x = nullptr;
        void* y = nullptr;
        if (!GetAce(const_cast<ACL*>(a), i, &x) || !GetAce(const_cast<ACL*>(b), i, &y)) return false;
        const auto* ax = static_cast<const ACE_HEADER*>(x);
        const auto* ay = static_cast<const ACE_HEADER*>(y);
        if (ax->AceSize != ay->AceSize || std::memcmp(ax, ay, ax->AceSize) != 0) return false;
    }
    return true;
}

bool CarriesDescriptor(HANDLE folder, const wchar_t* sddl) {
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (GetSecurityInfo(folder, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr,
                        &dacl, nullptr, &sd) != ERROR_SUCCESS)
        return false;
    CLocalMem sdOwner(sd);
    return DescriptorMatches(sd, sddl);
}

bool CarriesOurDescriptor(HANDLE folder) { return CarriesDescriptor(folder, kWorkFolderAcl); }

// Removes the work folders of earlier runs that ended without their release
// (killed, or the machine went down): their marker is no longer held. Only
// folders this program made count: a folder that anyone else planted under
// the name is left alone, and nothing is left for a restart. A folder of ours
// without a marker goes too: a setup that made it a moment ago and finds it
// gone takes another (CreateProgramFolder), while one left so by an earlier
// sweep would otherwise stay.
void RemoveStaleWorkFolders(const wchar_t* temp, bool descriptorsKept) {
    wchar_t pattern[520];
    SafeFormatW(pattern, 520, L"%lsWbKeyPackage_*", temp);
    WIN32_FIND_DATAW data;
    CFindHandle find(FindFirstFileW(pattern, &data));
    if (!find) return;
    DWORD retryBudget = kSweepRetryBudgetMs;
    do {
        if (!(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
            continue;
        wchar_t folder[520], marker[520];
        SafeFormatW(folder, 520, L"%ls%ls", temp, data.cFileName);
        CFileHandle handle = OpenFolderAsItself(folder);
        if (!handle || !IsPlainFolder(handle.Get())) continue;
        if (descriptorsKept && !CarriesOurDescriptor(handle.Get())) continue;
        // A marker still held: a setup that is running.
        SafeFormatW(marker, 520, L"%ls\\%ls", folder, kWorkMarker);
        if (!DeleteFileW(marker) && GetLastError() != ERROR_FILE_NOT_FOUND) continue;
        WBRESULT r = DeleteOpenDirectoryTree(handle.Get(), folder, 0, nullptr);
        handle.Close();
        while (r != WB_OK && retryBudget >= kSweepRetryStepMs && GetFileAttributesW(folder) != INVALID_FILE_ATTRIBUTES) {
            Sleep(kSweepRetryStepMs);
            retryBudget -= kSweepRetryStepMs;
            handle = OpenFolderAsItself(folder);
            if (!handle || !IsPlainFolder(handle.Get())) break;
            r = DeleteOpenDirectoryTree(handle.Get(), folder, 0, nullptr);
            handle.Close();
        }
        LogLine("work folder %ls of an earlier run removed: 0x%08X", folder, r);
    } while (FindNextFileW(find.Get(), &data));
}

}  // namespace

// Opened as itself, never through a link, and held without delete sharing so
// it cannot be swapped while it is looked at and emptied.
CFileHandle OpenFolderAsItself(const wchar_t* folder) {
    return CFileHandle(CreateFileW(folder, DELETE | READ_CONTROL | SYNCHRONIZE | FILE_LIST_DIRECTORY |
                                               FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
}

bool IsPlainFolder(HANDLE folder) {
    BY_HANDLE_FILE_INFORMATION info;
    return GetFileInformationByHandle(folder, &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
           !(info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

bool IsProgramFolderDescriptor(PSECURITY_DESCRIPTOR sd) { return DescriptorMatches(sd, kWorkFolderAcl); }

bool DescriptorMatches(PSECURITY_DESCRIPTOR sd, const wchar_t* sddl) {
    PSID owner = nullptr;
    BOOL defaulted = FALSE, present = FALSE;
    PACL dacl = nullptr;
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    if (!sd || !GetSecurityDescriptorOwner(sd, &owner, &defaulted) ||
        !GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted) ||
        !GetSecurityDescriptorControl(sd, &control, &revision))
        return false;
    // Only Administrators or SYSTEM can own a folder here (ownership cannot be given away).
    if (!SameSidAs(owner, WinBuiltinAdministratorsSid) && !SameSidAs(owner, WinLocalSystemSid)) return false;
    if (!present || !(control & SE_DACL_PROTECTED)) return false;
    PSECURITY_DESCRIPTOR ours = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &ours, nullptr))
        return false;
    CLocalMem oursOwner(ours);
    PACL ourDacl = nullptr;
    GetSecurityDescriptorDacl(ours, &present, &ourDacl, &defaulted);
    return SameAces(dacl, ourDacl);
}

WBRESULT CreateProgramFolder(const wchar_t* temp, wchar_t* folder, size_t capacity, CFileHandle* marker) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kWorkFolderAcl, SDDL_REVISION_1, &sd, nullptr))
        return GetLastError();
    CLocalMem sdOwner(sd);
    SECURITY_ATTRIBUTES sa = {sizeof sa, sd, FALSE};
    DWORD lastError = ERROR_ALREADY_EXISTS;
    for (int attempt = 0; attempt < kWorkFolderAttempts; ++attempt) {
        SafeFormatW(folder, capacity, L"%lsWbKeyPackage_%08X\\", temp, SecureRandom32());
        if (!CreateDirectoryW(folder, &sa)) {
            if (GetLastError() != ERROR_ALREADY_EXISTS) return GetLastError();
            continue;
        }
        // Without its held marker the folder could be taken for a killed
        // run's by another setup, while this one still uses it.
        wchar_t path[520];
        SafeFormatW(path, 520, L"%ls%ls", folder, kWorkMarker);
        marker->Reset(CreateFileW(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
        if (*marker) return WB_OK;
        const DWORD error = GetLastError();
        RemoveDirectoryW(folder);
        // Swept by another setup before its marker was in place (gone, or
        // pending deletion, which Windows reports as access denied): another name.
        if (error == ERROR_PATH_NOT_FOUND || error == ERROR_FILE_NOT_FOUND || error == ERROR_ACCESS_DENIED ||
            error == ERROR_DELETE_PENDING) {
            lastError = error;
            continue;
        }
        return error ? error : ERR_GENERAL_FAILURE;
    }
    return lastError;
}

WBRESULT CreateNamedProgramFolder(const wchar_t* folder) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kWorkFolderAcl, SDDL_REVISION_1, &sd, nullptr))
        return GetLastError();
    CLocalMem sdOwner(sd);
    SECURITY_ATTRIBUTES sa = {sizeof sa, sd, FALSE};
    return CreateDirectoryW(folder, &sa) ? WB_OK : GetLastError();
}

bool TempVolumeKeepsDescriptors() {
    static LONG answer = -1;
    if (answer >= 0) return answer != 0;
    CDualString temp;
    wchar_t folder[520];
    CFileHandle marker;
    if (!ResolveTempFolder(temp) || CreateProgramFolder(temp.Wide(), folder, 520, &marker) != WB_OK) return true;
    const bool kept = IsProgramFolder(folder);
    marker.Close();
    DeleteDirectoryTree(folder, nullptr);
    InterlockedExchange(&answer, kept ? 1 : 0);
    return kept;
}

bool IsProgramFolder(const wchar_t* folder) { return IsFolderWithDescriptor(folder, kWorkFolderAcl); }

bool IsFolderWithDescriptor(const wchar_t* folder, const wchar_t* sddl) {
    CFileHandle handle = OpenFolderAsItself(folder);
    return handle && IsPlainFolder(handle.Get()) && CarriesDescriptor(handle.Get(), sddl);
}

int ParseVersionParts(const wchar_t* text, FileVersion* version) {
    uint64_t packed = 0;
    if (!ParseVersionString(text, &packed)) {
        *version = FileVersion();
        return -1;
    }
    *version = UnpackVersion(packed);
    return 0;
}

// A fresh folder of our own: its number comes from the secure source and its
// creation fails when the name exists, so no two setups share one and no
// other process can prepare it in advance.
WBRESULT CSetupEngine::CreateWorkFolder() {
    CDualString temp;
    if (!ResolveTempFolder(temp)) return ERR_GENERAL_FAILURE;
    wchar_t folder[520];
    const WBRESULT r = CreateProgramFolder(temp.Wide(), folder, 520, &m_workMarker);
    if (r != WB_OK) return r;
    m_context.packageFolder = folder;
    // Our own new folder shows whether the volume keeps descriptors at all.
    RemoveStaleWorkFolders(temp.Wide(), IsProgramFolder(folder));
    return WB_OK;
}

BOOL CSetupEngine::LoadPackage(int id, const wchar_t* scriptPath, int onlyScript, HMODULE module) {
    const bool hadFolder = !m_context.packageFolder.IsEmpty() && IsExistingDirectory(m_context.packageFolder.Wide());
    m_loadProblem.clear();
    m_lastLoadCode = LoadPackageSteps(id, scriptPath, onlyScript, module);
    if (m_lastLoadCode != WB_OK && !hadFolder && !m_context.packageFolder.IsEmpty()) {
        // A load that failed leaves nothing behind in the temp folder.
        DeleteWorkFolder();
        m_context.packageFolder.Reset(true);
    }
    return m_lastLoadCode == WB_OK;
}

WBRESULT CheckPackageBytes(const uint8_t* bytes, uint32_t length) {
    switch (wbpkg::VerifyPackageChecksum(bytes, length)) {
    case wbpkg::ChecksumState::Matches:
        LogLine("package: %lu bytes, checksum verified", static_cast<unsigned long>(length));
        return WB_OK;
    case wbpkg::ChecksumState::Absent:
        LogLine("package: %lu bytes, without a checksum (an older wbpack made it)", static_cast<unsigned long>(length));
        return WB_OK;
    case wbpkg::ChecksumState::Differs: break;
    }
    LogLine("package: %lu bytes, which do not match its checksum: the installer is damaged or incomplete",
            static_cast<unsigned long>(length));
    return ERR_PACKAGE_DAMAGED;
}

void CSetupEngine::ReportDamagedPackage() const {
    LogLine("the installer is damaged or incomplete: nothing was changed");
    if (!m_silent)
        MessageBoxW(nullptr, L"The installer is damaged or incomplete. Download it again.", L"Setup", MB_ICONERROR);
}

void CSetupEngine::ReportRefusedPackage() const {
    if (m_lastLoadCode == ERR_PACKAGE_DAMAGED) ReportDamagedPackage();  // its own box
    wchar_t unpacked[80];
    SafeFormatW(unpacked, 80, L"its package could not be unpacked (error 0x%08X)", m_lastLoadCode);
    const std::wstring cause = m_loadProblem.empty() ? std::wstring(unpacked) : m_loadProblem;
    LogLine("the package or its script could not be loaded: 0x%08X: %ls", m_lastLoadCode, cause.c_str());
    if (m_silent || m_lastLoadCode == ERR_PACKAGE_DAMAGED) return;
    const std::wstring text = L"This installer cannot start: " + cause + L".";
    MessageBoxW(nullptr, text.c_str(), L"Setup", MB_ICONERROR);
}

WBRESULT CSetupEngine::LoadPackageSteps(int id, const wchar_t* scriptPath, int onlyScript, HMODULE module) {
    if (!scriptPath || !*scriptPath) return ERR_INVALID_PARAMETER;
    const uint8_t* bytes = nullptr;
    uint32_t length = 0;
    if (!LoadPackageResource(module ? module : GetModuleHandleW(nullptr), id, &bytes, &length)) {
        m_loadProblem = L"this program carries no package (it is the bare setup program, not a product's installer)";
        return ERR_NOT_FOUND;
    }
    // Every byte is checked once, before a folder is made or a byte decoded.
    const WBRESULT intact = CheckPackageBytes(bytes, length);
    if (intact != WB_OK) return intact;
    if (m_context.packageFolder.IsEmpty() || !IsExistingDirectory(m_context.packageFolder.Wide())) {
        const WBRESULT r = CreateWorkFolder();
        if (r != WB_OK) {
            m_loadProblem = L"its work folder could not be made in the temp folder";
            return r;
        }
    }
    CPackageArchive archive;
    archive.Attach(bytes, length);
    CPackageEntryList list;
    if (!archive.ReadFileList(list)) {
        m_loadProblem = L"the package's list of files cannot be read";
        return ERR_INVALID_DATA;
    }
    // A package without the script is a plain one, not an installer's.
    if (std::none_of(list.begin(), list.end(), [&](const CPackageEntry& e) {
            return !(e.flags & wbpkg::kFolderFlag) && CompareNoCaseW(e.relativePath.c_str(), scriptPath) == 0;
        })) {
        m_loadProblem = L"its package holds no PackageFiles\\SetupScript.xml";
        return ERR_OPEN_FAILED;  // as before, when the script then would not open
    }
    // A script over the reader's limit is refused before it is written out.
    for (const CPackageEntry& e : list) {
        if ((e.flags & wbpkg::kFolderFlag) || e.size <= wbscript::kMaxScriptBytes ||
            CompareNoCaseW(e.relativePath.c_str(), scriptPath) != 0)
            continue;
        LogLine("script refused: %lu bytes, more than the %lu a script may have", static_cast<unsigned long>(e.size),
                static_cast<unsigned long>(wbscript::kMaxScriptBytes));
        m_loadProblem = L"the script is larger than a script may be";
        return ERR_BUFFER_OVERFLOW;
    }
    WBRESULT r = WB_OK;
    if (onlyScript == 1) {
        if (!archive.ExtractTo(list, scriptPath, m_context.packageFolder.Wide())) {
            m_loadProblem = L"its script could not be written into its work folder";
            return ERR_INVALID_DATA;
        }
    } else {
        // The script first: what else goes into the work folder depends on it.
        m_files.Open(archive, list, m_context.packageFolder.Wide());
        r = m_files.WriteOne(scriptPath);
        if (r != WB_OK && r != ERR_NOT_FOUND) {
            m_loadProblem = L"its script could not be written into its work folder";
            return r;
        }
    }

    CDualString script = m_context.packageFolder;
    script += scriptPath;
    r = m_script.Load(script.Wide());
    if (r != WB_OK) {
        m_loadProblem = m_script.m_fault.empty() ? L"the script could not be read" : m_script.m_fault;
        return r;
    }
    ScriptValues values;
    r = ReadScriptValues(m_script, m_context.packageFolder.Encoded(), &values, &m_loadProblem);
    if (r != WB_OK) return r;
    m_context.productCode = values.productCode;
    m_context.productName = values.productName;
    m_context.publisher = values.publisher;
    m_context.version = values.version;
    m_context.installDir = values.installDir;
    m_rollback = values.rollback;
    m_showDialog = values.showDialog;
    if (onlyScript == 1) return r;
    r = PrepareWorkFolder();
    if (r != WB_OK) m_loadProblem = L"its files could not be written into its work folder";
    return r;
}

// Writes into the work folder what the lists read from there; each file that
// one File element alone uses waits in the package for that element.
WBRESULT CSetupEngine::PrepareWorkFolder() {
    std::vector<SourceReference> references;
    CollectSourceReferences(m_script, &references);
    // The dialog shows the logo from the work folder: a use of its own.
    references.push_back({m_context.packageFolder.Wide() + std::wstring(kLogoPath), false});
    const std::vector<std::wstring> files = m_files.WorkPaths();
    const std::vector<std::wstring> direct = MovableSources(m_context.packageFolder.Wide(), files, references);
    SetMovableSources(direct);
    const WBRESULT r = m_files.Prepare(direct);
    SetPackagedSources(r == WB_OK ? &m_files : nullptr);
    if (r == WB_OK)
        LogLine("%u of %u packaged files go straight to their place; %u written into the work folder first",
                unsigned(direct.size()), unsigned(files.size()), m_files.PassedOver());
    else
        LogLine("the work folder could not be prepared: 0x%08X (%ls)", r, LogCause(r).c_str());
    return r;
}

void CSetupEngine::DeleteWorkFolder() {
    SetPackagedSources(nullptr);
    m_workMarker.Close();  // our own marker must not keep the folder
    const WBRESULT r = DeleteDirectoryTree(m_context.packageFolder.Wide(), nullptr);
    if (r == WB_OK) LogLine("work folder %ls removed", m_context.packageFolder.Wide());
    else LogLine("work folder %ls could not be removed: 0x%08X (%ls)", m_context.packageFolder.Wide(), r, LogCause(r).c_str());
}
