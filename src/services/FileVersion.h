/*
 * Holds a file's four-part version and declares how to read, parse, pack and compare it.
 */
#pragma once
#include <cstdint>
#include "../support/ResultCodes.h"

/* Packing and comparing use only the low 16 bits of each part. */
struct FileVersion {
    uint32_t major = 0;
    uint32_t minor = 0;
    uint32_t build = 0;
    uint32_t revision = 0;
};

uint64_t PackVersion(const FileVersion& v);
FileVersion UnpackVersion(uint64_t packed);
bool ParseVersionString(const wchar_t* text, uint64_t* packed);
int CompareVersions(const FileVersion& a, const FileVersion& b);
WBRESULT ReadFileVersion(const wchar_t* path, FileVersion* version);
