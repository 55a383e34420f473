#pragma once
#include <string>
#include <vector>

class CSetupScript;

// One attribute value of an element of the script's lists.
struct SourceReference {
    std::wstring value;
    bool fileSource;  // the Src of a File element
    bool starts = false;  // an attribute of an element that starts a program or opens a file
};

// The files of the work folder that a run may move to their destination
// instead of copying them: each is named by exactly one element of all the
// lists, as the source of a File element (itself or a folder above it).
// Anything else that names a file (a .reg import, a certificate, a program
// to start, a command line) keeps it and its whole folder in place, since a
// packaged program may read its neighbours. A path written in a form this
// cannot follow (".." or "/" after the folder) keeps every file in place.
// So does a program started or a file opened from the work folder: it may
// read any file of the package, by paths no script shows.
// root: the work folder, with its backslash; files: full paths within it.
std::vector<std::wstring> MovableSources(const std::wstring& root, const std::vector<std::wstring>& files,
                                         const std::vector<SourceReference>& references);

// Every attribute of every element of the script's Action lists, expanded.
void CollectSourceReferences(const CSetupScript& script, std::vector<SourceReference>* out);

