#pragma once
#include "../support/DualString.h"
#include "../support/ResultCodes.h"
#include <windows.h>
#include <string>
#include <vector>

int IsExistingDirectory(const wchar_t* path);
WBRESULT CreateDirectoryPath(const wchar_t* path);
WBRESULT CopyFileReplacing(const wchar_t* source, const wchar_t* target, int checkVersion, int* restartFlag);
WBRESULT CopyDirectoryTree(const wchar_t* source, const wchar_t* target);
CDualString NormalizeFolderPath(const wchar_t* path);
WBRESULT DeleteFileForced(const wchar_t* path, int* restartFlag);
// Deletion never follows a junction or symbolic link, at any level: each
// entry is opened as itself relative to its open folder, links are removed
// as links, and everything is deleted through its handle.
WBRESULT DeleteDirectoryTree(const wchar_t* path, int* restartFlag);
// The same below a folder the caller opened (with DELETE, FILE_LIST_DIRECTORY,
// FILE_READ_ATTRIBUTES and SYNCHRONIZE). Without allowRestart, what is in
// use stays where it is and nothing is left for a restart.
WBRESULT DeleteOpenDirectoryTree(HANDLE folder, const wchar_t* path, int allowRestart, int* restartFlag);
// The same by handle only: nothing is left for a restart, and the installed
// uninstaller, in use by its launcher, is moved into the uninstall copy's
// folder at once (SetLauncherParking). WB_OK only when the whole tree is
// gone; otherwise `left` lists what stays, deepest first: the entries in use
// and the folders that hold them, the named folder last. Where the named
// folder cannot be opened, its error and nothing listed.
WBRESULT DeleteDirectoryTreeWithoutRestart(const wchar_t* path, std::vector<std::wstring>* left);
// What DeleteDirectoryTreeWithoutRestart left, deleted at the next restart
// where `safeAtRestart` allows work on the path then (RestartOperationIsSafeFor):
// a file as DeleteFileForced does, a folder once nothing of it stays. What
// stays anyway is listed in `stays`.
WBRESULT LeaveForRestart(const std::vector<std::wstring>& left, bool (*safeAtRestart)(const wchar_t*),
                         std::vector<std::wstring>* stays);

// True once this process left work for the next restart: a new file put in
// place, or a file or folder in use deleted, only then.
bool FileReplacementsDeferred();

// "$(srcroot)\x" doubles the folder's own backslash; Windows reads a run of
// backslashes inside a path as one (the first two stay: a network path).
std::wstring SingleBackslashes(const std::wstring& path);

// Which file a path names: its volume and its index there.
struct FileIdentity {
    DWORD volume = 0, indexHigh = 0, indexLow = 0;
    bool operator==(const FileIdentity& o) const {
        return volume == o.volume && indexHigh == o.indexHigh && indexLow == o.indexLow;
    }
};
// Of the entry itself, a link included (never what it points to).
WBRESULT ReadFileIdentity(const wchar_t* path, FileIdentity* id);

// A file moved into a folder keeps its old rights; this gives it those a new
// file there gets: no entries of its own, its folder's inherited ones. Only
// the file `moved` identifies is changed, through a handle opened in the
// folder's own handle and never through a link: ERROR_FILE_INVALID where the
// name now names another file.
WBRESULT TakeInheritedSecurity(const wchar_t* path, const FileIdentity& moved);

// Work-folder files that CopyFileReplacing may move to a new target instead
// of copying (no other element needs them); a moved file takes the security
// a new file in its destination folder gets. Replaces the earlier set.
void SetMovableSources(const std::vector<std::wstring>& paths);

// Work-folder files whose bytes are still in the package: an empty file
// holds each one's place until something needs it. CopyFileReplacing writes
// such a file straight to a new target (one write of its bytes in all), and
// has it written into the work folder first where it must read it there (a
// version to compare, a target in use). Keys are SourcePathKey spellings.
class IPackagedSources {
public:
    virtual bool IsPending(const std::wstring& key) = 0;
    // Writes the file to `target` (which does not exist) and removes its place holder.
    virtual WBRESULT WriteTo(const std::wstring& key, const wchar_t* target) = 0;
    // Writes the file into its own place in the work folder.
    virtual WBRESULT WriteInPlace(const std::wstring& key) = 0;

protected:
    ~IPackagedSources() = default;
};
// Null ends the use of the earlier one.
void SetPackagedSources(IPackagedSources* sources);

// One spelling per file: full, upper case, single backslashes.
std::wstring SourcePathKey(const wchar_t* path);

// In the uninstall copy: the launcher's file (in use while it waits) is moved
// into `folder` (ends with a backslash) instead of being left for a restart.
void SetLauncherParking(const wchar_t* launcher, const wchar_t* folder);
