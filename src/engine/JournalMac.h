#pragma once
#include <windows.h>
#include <string>

// The rollback journal's records are chained and signed with a key of the
// run's own (HMAC-SHA-256): a journal that anyone but the setup wrote, or
// changed, fails its tags and is never followed. The key is kept where only
// administrators can read it (see JournalLocation).
namespace journalmac {

constexpr size_t kKeyBytes = 32;
constexpr size_t kTagBytes = 32;

// A new key from the system's secure random source; empty where the system
// has none, or no HMAC-SHA-256 (Windows XP): the journal then carries no tags.
std::string NewKey();
// The tag of a record's bytes after the previous record's tag.
bool Tag(const std::string& key, const std::string& previous, const std::string& bytes, std::string* tag);
// The tag of a whole file's bytes, read through `file` from its start.
bool FileTag(const std::string& key, HANDLE file, std::string* tag);
// Compared in constant time.
bool SameTag(const std::string& a, const std::string& b);

}  // namespace journalmac
