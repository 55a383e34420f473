/*
 * Holds the one journal pointer, never freed here, and picks the undo record for in-place writes.
 */
#include "ChangeJournal.h"

namespace {

IChangeJournal* g_journal = nullptr;

}  // namespace

IChangeJournal* ChangeJournal() { return g_journal; }

void SetChangeJournal(IChangeJournal* journal) { g_journal = journal; }

WBRESULT JournalFileWrite(const wchar_t* path) {
    if (!g_journal) return WB_OK;
    const DWORD attributes = GetFileAttributesW(path);
    if (attributes == INVALID_FILE_ATTRIBUTES) return g_journal->NoteNewFile(path);
    // True keeps the original at its path, since the caller writes into it.
    return g_journal->SaveFile(path, true);
}
