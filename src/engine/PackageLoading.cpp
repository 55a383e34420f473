#include "SetupEngine.h"
#include "../package/PackageArchive.h"
#include "../script/Expansion.h"
#include "../services/FileServices.h"
#include "../support/Handles.h"
#include "../support/SafeString.h"
#include "../support/SetupLog.h"
#include "../support/SystemInfo.h"
#include <sddl.h>

namespace {

// Administrators and SYSTEM may change the work folder; users may only read
// and run what is in it. Protected, so the temp folder's own rights do not apply.
const wchar_t kWorkFolderAcl[] = L"D:P(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)(A;OICI;0x1200a9;;;BU)";
constexpr int kWorkFolderAttempts = 16;
const wchar_t kWorkMarker[] = L"WbSetup.running";
// A folder without a marker may be one that a setup is making right now.
constexpr ULONGLONG kUnmarkedAge = 10ull * 60 * 10000000;  // ten minutes, in 100 ns

// Removes the work folders of earlier runs that ended without their release
// (killed, or the machine went down): their marker is no longer held. A
// folder whose marker is held belongs to a setup that is running.
void RemoveStaleWorkFolders(const wchar_t* temp) {
    wchar_t pattern[520];
    SafeFormatW(pattern, 520, L"%lsWbKeyPackage_*", temp);
    WIN32_FIND_DATAW data;
    CFindHandle find(FindFirstFileW(pattern, &data));
    if (!find) return;
    FILETIME nowTime;
    GetSystemTimeAsFileTime(&nowTime);
    const ULONGLONG now = ULONGLONG(nowTime.dwHighDateTime) << 32 | nowTime.dwLowDateTime;
    do {
        // Only real folders: a link of that name is not ours to follow.
        if (!(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
            continue;
        wchar_t folder[520], marker[520];
        SafeFormatW(folder, 520, L"%ls%ls\\", temp, data.cFileName);
        SafeFormatW(marker, 520, L"%ls%ls", folder, kWorkMarker);
        bool stale = DeleteFileW(marker) != FALSE;
        if (!stale && GetLastError() == ERROR_FILE_NOT_FOUND) {
            // Its last change, which a setup filling it keeps recent.
            const ULONGLONG changed =
                ULONGLONG(data.ftLastWriteTime.dwHighDateTime) << 32 | data.ftLastWriteTime.dwLowDateTime;
            stale = now > changed && now - changed > kUnmarkedAge;
        }
        if (!stale) continue;
        const WBRESULT r = DeleteDirectoryTree(folder, nullptr);
        LogLine(L"work folder %ls of an earlier run removed: 0x%08X", folder, r);
    } while (FindNextFileW(find.Get(), &data));
}

}  // namespace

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
    RemoveStaleWorkFolders(temp.Wide());
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kWorkFolderAcl, SDDL_REVISION_1, &sd, nullptr))
        return GetLastError();
    CLocalMem sdOwner(sd);
    SECURITY_ATTRIBUTES sa = {sizeof sa, sd, FALSE};
    for (int attempt = 0; attempt < kWorkFolderAttempts; ++attempt) {
        wchar_t name[MAX_PATH], folder[520];
        SafeFormatW(name, MAX_PATH, L"WbKeyPackage_%08X\\", SecureRandom32());
        SafeFormatW(folder, 520, L"%ls%ls", temp.Wide(), name);
        if (CreateDirectoryW(folder, &sa)) {
            // Without its held marker the folder could be taken for a killed
            // run's by another setup, while this one still uses it.
            wchar_t marker[520];
            SafeFormatW(marker, 520, L"%ls%ls", folder, kWorkMarker);
            m_workMarker.Reset(CreateFileW(marker, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, CREATE_NEW,
                                           FILE_ATTRIBUTE_NORMAL, nullptr));
            if (!m_workMarker) {
                const DWORD error = GetLastError();
                RemoveDirectoryW(folder);
                return error ? error : ERR_GENERAL_FAILURE;
            }
            m_context.packageFolder = folder;
            return WB_OK;
        }
        if (GetLastError() != ERROR_ALREADY_EXISTS) return GetLastError();
    }
    return ERROR_ALREADY_EXISTS;
}

BOOL CSetupEngine::LoadPackage(int id, const wchar_t* scriptPath, int onlyScript, HMODULE module) {
    const bool hadFolder = !m_context.packageFolder.IsEmpty() && IsExistingDirectory(m_context.packageFolder.Wide());
    m_lastLoadCode = LoadPackageSteps(id, scriptPath, onlyScript, module);
    if (m_lastLoadCode != WB_OK && !hadFolder && !m_context.packageFolder.IsEmpty()) {
        // A load that failed leaves nothing behind in the temp folder.
        DeleteWorkFolder();
        m_context.packageFolder.Reset(true);
    }
    return m_lastLoadCode == WB_OK;
}

WBRESULT CSetupEngine::LoadPackageSteps(int id, const wchar_t* scriptPath, int onlyScript, HMODULE module) {
    if (!scriptPath || !*scriptPath) return ERR_INVALID_PARAMETER;
    if (m_context.packageFolder.IsEmpty() || !IsExistingDirectory(m_context.packageFolder.Wide())) {
        const WBRESULT r = CreateWorkFolder();
        if (r != WB_OK) return r;
    }
    const uint8_t* bytes = nullptr;
    uint32_t length = 0;
    if (!LoadPackageResource(module ? module : GetModuleHandleW(nullptr), id, &bytes, &length)) return ERR_NOT_FOUND;
    CPackageArchive archive;
    archive.Attach(bytes, length);
    CPackageEntryList list;
    if (!archive.ReadFileList(list)) return ERR_INVALID_DATA;
    // A script over the reader's limit is refused before it is written out.
    for (const CPackageEntry& e : list) {
        if ((e.flags & wbpkg::kFolderFlag) || e.size <= wbscript::kMaxScriptBytes ||
            CompareNoCaseW(e.relativePath.c_str(), scriptPath) != 0)
            continue;
        LogLine(L"script refused: %lu bytes, more than the %lu a script may have", static_cast<unsigned long>(e.size),
                static_cast<unsigned long>(wbscript::kMaxScriptBytes));
        return ERR_BUFFER_OVERFLOW;
    }
    if (!archive.ExtractTo(list, onlyScript == 1 ? scriptPath : L"", m_context.packageFolder.Wide()))
        return ERR_INVALID_DATA;

    CDualString script = m_context.packageFolder;
    script += scriptPath;
    WBRESULT r = m_script.Load(script.Ansi());
    if (r != WB_OK) return r;
    if (!m_script.DefineBuiltinVariables(m_context.packageFolder.Ansi())) return ERR_INVALID_DATA;
    r = m_script.ExpandVariables();
    if (r != WB_OK) return r;
    CDualString version;
    if ((r = m_script.GetString("ProductCode", m_context.productCode)) != WB_OK ||
        (r = m_script.GetString("ProductName", m_context.productName)) != WB_OK ||
        (r = m_script.GetString("Publisher", m_context.publisher)) != WB_OK ||
        (r = m_script.GetString("Version", version)) != WB_OK)
        return r;
    if (ParseVersionParts(version.Wide(), &m_context.version) != 0) return ERR_INVALID_DATA;
    return m_script.GetString("InstallDir", m_context.installDir);
}

void CSetupEngine::DeleteWorkFolder() {
    m_workMarker.Close();  // our own marker must not keep the folder
    const WBRESULT r = DeleteDirectoryTree(m_context.packageFolder.Wide(), nullptr);
    if (r == WB_OK) LogLine(L"work folder %ls removed", m_context.packageFolder.Wide());
    else LogLine(L"work folder %ls could not be removed: 0x%08X", m_context.packageFolder.Wide(), r);
}
