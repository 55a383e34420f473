#pragma once
#include "../support/DualString.h"
#include "../support/ResultCodes.h"

int IsExistingDirectory(const wchar_t* path);
WBRESULT CreateDirectoryPath(const wchar_t* path);
WBRESULT CopyFileReplacing(const wchar_t* source, const wchar_t* target, int checkVersion, int* restartFlag);
WBRESULT CopyDirectoryTree(const wchar_t* source, const wchar_t* target);
CDualString NormalizeFolderPath(const wchar_t* path);
WBRESULT DeleteFileForced(const wchar_t* path, int* restartFlag);
WBRESULT DeleteDirectoryTree(const wchar_t* path, int* restartFlag);

// True once a copy in this process could put its new file in place only at
// the next restart (the old one was in use and could not even be renamed).
bool FileReplacementsDeferred();
