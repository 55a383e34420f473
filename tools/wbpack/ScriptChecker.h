#pragma once
// The script check's own workings, shared by its files: the checker walks
// one script once (values, lists, what the lists leave behind) and gathers
// diagnostics. Not for use outside the check.
#include "ScriptCheck.h"
#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

class TiXmlBase;
class TiXmlDocument;
class TiXmlElement;

namespace wbcheck {
namespace internal {

// The most of one script text a message quotes.
constexpr size_t kMaxQuoted = 200;
// The program finds its sections only in a Config of at most this many elements.
constexpr size_t kMaxSections = 128;
// Folders and keys an element makes around it are looked at this many levels
// deep, in paths no longer than Windows takes: the work per element stays a
// small multiple of its path.
constexpr size_t kMaxMadeLevels = 8;
constexpr size_t kMaxPathChars = 32767;
// What the check may spend expanding and reading values. A script that the
// program takes writes at most kMaxExpansionBytes over its passes; the check
// expands each distinct text once and reads each value once, which stays
// well within this. Beyond it the program refuses the script anyway.
constexpr size_t kCheckAllowance = 4 * wbscript::kMaxExpansionBytes;
// $(srcroot) as the check expands it: no real path holds < or >.
constexpr char kSrcRoot[] = "<srcroot>\\";

enum Rule { REQUIRED, OPTIONAL, NOT_EMPTY_IF_PRESENT, SPECIAL };
// How the program treats a list: it runs Insall or Uninstall, describing
// each element, and stops the run at one it cannot run (1603); it runs the
// finish lists without descriptions, and their outcome leaves the exit
// status alone; any other list it never runs.
enum ListKind { RUN_LIST, FINISH_LIST, IDLE_LIST };
enum Kind { TEXT, BOOLEAN, INTEGER };

struct AttrSpec {
    const char* name;
    Rule rule;
    Kind kind;
};

struct ActionSpec {
    const char* element;
    std::vector<AttrSpec> attributes;
};

bool EqualNoCase(const std::string& a, const std::string& b);
// A path as written, with one kind of separator, single ones, and no
// trailing separator or wildcard.
std::string CleanPath(const std::string& p);
// A path for comparing: the clean path in upper case.
std::string NormalPath(const std::string& p);
// Any bytes as UTF-8: a byte outside a well-formed sequence becomes U+FFFD.
std::string ValidUtf8(const std::string& s);

class Checker {
public:
    explicit Checker(const Input& in) : m_in(in) {}
    std::vector<Diagnostic> Run();

private:
    struct Expansion {
        std::string text;
        int endless = -1;       // not yet known
        bool tooLong = false;  // a pass would pass the program's bound: text is the last pass within it
    };
    struct Made {
        std::string key;    // as paths compare
        std::string shown;  // as the script writes it
    };

    // Where and how bad: the whole of what the check says goes through these.
    void Add(int line, int column, bool error, std::string text);
    void Add(const TiXmlBase* at, bool error, const std::string& text);
    void AddAt(size_t offset, bool error, const std::string& text);
    bool ToUtf8(const std::string& text, std::string* out) const;
    std::string Quote(const std::string& text) const;
    bool Spend(size_t bytes);
    // What the program refuses before and while it parses.
    bool CheckSize();
    bool CheckMarkup(const std::string& text);
    const TiXmlElement* Parse(const std::string& text, TiXmlDocument* doc);
    void ReadDeclaration(const TiXmlDocument& doc);
    // Variables and their expansion, in each of the three languages.
    void CollectVariables(const TiXmlElement* config, const char* tag);
    void NoteWrittenRoots();
    bool CheckOtherLanguages(const TiXmlElement* config, const std::string& text);
    void CheckReferences();
    bool CheckEndless();
    bool Endless(const std::string& value);
    bool ExpandOnce(const std::string& current, size_t room, std::string* next) const;
    bool CheckWholeExpansion(const std::string& text);
    void CheckRequiredValues(const TiXmlElement* config);
    bool LacksLanguage(const std::string& name);
    std::map<std::string, std::string> ProductValues();
    void CheckProductValues(const std::map<std::string, std::string>& said);
    void CheckSwitches(const TiXmlElement* info);
    static bool IsBuiltin(const std::string& name);
    std::string MissingLanguages(const std::string& name) const;
    std::string LocalizedHint(const std::string& name) const;
    bool Lookup(const std::string& name, std::string* value) const;
    bool Defined(const std::string& name) const;
    Expansion& Expand(const std::string& text);
    const std::string& Attr(const TiXmlElement* e, const char* name);
    // The lists and their elements.
    void CheckLists(const TiXmlElement* config);
    bool FindDescriptions(const std::vector<const TiXmlElement*>& sections);
    std::set<const TiXmlElement*> CheckRunLists(const TiXmlElement* config,
                                                const std::vector<const TiXmlElement*>& sections,
                                                const std::set<std::string>& named);
    const TiXmlElement* FindSlip(const std::vector<const TiXmlElement*>& sections, const char* listName,
                                 const char* kind, std::string* why) const;
    void CheckList(const TiXmlElement* list, ListKind kind);
    void AddFault(const TiXmlBase* at, const std::string& text, bool describable = false);
    void CheckAction(const TiXmlElement* e, const ActionSpec& spec, const std::string& where);
    void CheckValue(const TiXmlElement* e, const AttrSpec& a, const std::string& where);
    void CheckSpecialRules(const TiXmlElement* e, const std::string& where);
    void CheckPackageSource(const TiXmlElement* e, const std::string& value);
    // What the install list leaves behind, and how it installs the product.
    void CheckRemovals();
    void CheckUninstallEntry();
    std::vector<Made> MadeFolders(const std::string& path, bool folder);
    std::vector<Made> MadeKeys(const std::string& root, const std::string& key);

    const Input& m_in;
    std::vector<Diagnostic> m_out;
    std::map<std::string, std::string> m_vars;
    std::map<std::string, const TiXmlElement*> m_varElements;
    std::set<std::string> m_plain;            // defined in SetupInfo or CustomInfo
    bool m_unresolved = false;                // a reference names nothing: the text does not expand
    int m_gaps = 0;                           // languages in which a referenced key has no text (said already)
    std::map<std::string, int> m_languages;   // localized keys: 1 en_us, 2 zh_cn, 4 zh_tw
    std::set<std::string> m_writtenRoots;     // built-in folders the script names, found once
    std::set<std::string> m_descriptions;
    bool m_haveDescriptions = false;          // the script has an ActionDescString
    std::vector<const TiXmlElement*> m_install, m_uninstall;
    int m_codePage = 0;  // of the texts: 65001, 936, or 0 when the script does not say
    std::unordered_map<std::string, Expansion> m_expansions;
    std::map<std::pair<const TiXmlElement*, std::string>, const std::string*> m_attributes;
    size_t m_spent = 0;
    bool m_stopped = false;  // the allowance is spent
    // The longest text the program's expansion holds: twice the script, less its terminator.
    size_t m_expansionRoom = 0;
    ListKind m_listKind = RUN_LIST;  // of the list being checked
};

}  // namespace internal
}  // namespace wbcheck
