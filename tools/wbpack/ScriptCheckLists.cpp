#include "ScriptChecker.h"
#include <tinyxml.h>
#include <algorithm>
#include <climits>
#include <cstring>

// The lists: which the program finds, and each of their elements as its
// action reads it.
namespace wbcheck {
namespace internal {

namespace {

// What the program does with an element it describes but can never run.
const char kFailsWhenRun[] = ": the element fails each time it runs, and the list stops there (1603)";
// In a finish list the program runs the element without describing it, and
// the run's outcome is settled before.
const char kFinishStops[] = ": the element fails each time it runs, and the finish list stops there (the exit "
                            "status is unchanged)";

const char* const kFinishLists[] = {"Install Finish", "Uninstall Finish"};

ListKind KindOf(const char* name) {
    if (!name) return IDLE_LIST;
    if (std::strcmp(name, "Insall") == 0 || std::strcmp(name, "Uninstall") == 0) return RUN_LIST;
    for (const char* finish : kFinishLists)
        if (std::strcmp(name, finish) == 0) return FINISH_LIST;
    return IDLE_LIST;
}

// Whether the first list named `name` holds an element.
bool HasElements(const std::vector<const TiXmlElement*>& sections, const char* name) {
    for (const TiXmlElement* s : sections) {
        const char* n = s->Attribute("name");
        if (std::strcmp(s->Value(), "Action") == 0 && n && std::strcmp(n, name) == 0) return s->FirstChildElement() != nullptr;
    }
    return false;
}

// The attributes each action reads, as the action classes read them.
const std::vector<ActionSpec>& Actions() {
    static const std::vector<ActionSpec> actions = {
        {"File", {{"Src", REQUIRED, TEXT}, {"Dest", REQUIRED, TEXT}, {"Register", OPTIONAL, BOOLEAN},
                  {"CmpVer", OPTIONAL, BOOLEAN}, {"os", OPTIONAL, TEXT}}},
        {"DelFile", {{"Src", REQUIRED, TEXT}, {"Unregister", OPTIONAL, BOOLEAN}, {"os", OPTIONAL, TEXT}}},
        {"DelDir", {{"Src", REQUIRED, TEXT}, {"CheckIsEmpty", OPTIONAL, BOOLEAN}}},
        {"AddRegister", {{"Root", REQUIRED, TEXT}, {"SubKey", REQUIRED, TEXT}, {"ValueName", OPTIONAL, TEXT},
                         {"ValueType", OPTIONAL, TEXT}, {"ValueData", SPECIAL, TEXT}, {"Key64", OPTIONAL, BOOLEAN},
                         {"os", OPTIONAL, TEXT}}},
        {"DelRegister", {{"Root", REQUIRED, TEXT}, {"SubKey", REQUIRED, TEXT}, {"ValueName", OPTIONAL, TEXT},
                         {"Key64", OPTIONAL, BOOLEAN}, {"os", OPTIONAL, TEXT}}},
        {"RunRegFile", {{"Src", REQUIRED, TEXT}, {"Key64", OPTIONAL, BOOLEAN}, {"os", OPTIONAL, TEXT}}},
        {"KillProcess", {{"Name", SPECIAL, TEXT}, {"Pid", SPECIAL, INTEGER}}},
        {"StartProcess", {{"Src", REQUIRED, TEXT}, {"CmdLine", OPTIONAL, TEXT}, {"Silent", OPTIONAL, BOOLEAN},
                          {"Wait", OPTIONAL, BOOLEAN}}},
        {"CreateShortcut", {{"RootPath", REQUIRED, TEXT}, {"Name", REQUIRED, TEXT}, {"Src", REQUIRED, TEXT},
                            {"SubDirName", OPTIONAL, TEXT}, {"Icon", OPTIONAL, TEXT}, {"Index", OPTIONAL, INTEGER},
                            {"CmdLine", OPTIONAL, TEXT}}},
        {"AddTrustedSite", {{"Url", REQUIRED, TEXT}}},
        {"DelTrustedSite", {{"Url", REQUIRED, TEXT}}},
        {"RegCertFile", {{"Src", REQUIRED, TEXT}, {"StoreName", NOT_EMPTY_IF_PRESENT, TEXT}}},
        {"UnRegCert", {{"StoreName", REQUIRED, TEXT}, {"Src", NOT_EMPTY_IF_PRESENT, TEXT}, {"CertType", SPECIAL, TEXT},
                       {"KeySpec", SPECIAL, TEXT}, {"CspName", OPTIONAL, TEXT}, {"CntName", OPTIONAL, TEXT}}},
        {"SetAppTaskScheduler", {{"Name", REQUIRED, TEXT}, {"Type", REQUIRED, TEXT}, {"AppPath", SPECIAL, TEXT},
                                 {"Param", NOT_EMPTY_IF_PRESENT, TEXT}, {"Interval", SPECIAL, INTEGER},
                                 {"Description", OPTIONAL, TEXT}}},
    };
    return actions;
}

// How the program reads a number: the digits after blanks and a sign, as
// strtol and atoi take them, or `otherwise` when there are none.
struct Number {
    int value = 0;
    bool plain = false;     // the whole text is such a number, in 32 bits
    bool overflow = false;  // more than 32 bits: what the program makes of it varies
};

Number ReadNumber(const std::string& text, int otherwise) {
    Number n;
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
    const bool negative = i < text.size() && text[i] == '-';
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
    const size_t digits = i;
    const long long limit = negative ? -static_cast<long long>(INT_MIN) : INT_MAX;
    long long value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i] - '0');
        if (value > limit) n.overflow = true, value = limit;
    }
    n.value = i == digits ? otherwise : static_cast<int>(negative ? -value : value);
    n.plain = i > digits && i == text.size() && !n.overflow;
    return n;
}

bool IsHexPairs(const std::string& text) {
    return text.size() % 2 == 0 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f');
           });
}

// Equal but for case, or two edits apart at most: a likely slip of the pen.
bool IsNearName(const std::string& a, const std::string& b) {
    if (a.size() > 64 || b.size() > 64) return false;
    if (UpperAscii(a) == UpperAscii(b)) return true;
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t up = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = up;
        }
    }
    return row[b.size()] <= 2;
}

}  // namespace

// The program finds its lists and descriptions only in a Config of at most
// kMaxSections elements, takes the first of each kind, and reads
// descriptions from the first ActionDescString alone.
void Checker::CheckLists(const TiXmlElement* config) {
    CheckRequiredValues(config);
    std::vector<const TiXmlElement*> seen;
    for (const TiXmlElement* s = config->FirstChildElement(); s; s = s->NextSiblingElement()) {
        if (seen.size() == kMaxSections) {
            Add(s, true, "Config has more than " + std::to_string(kMaxSections) +
                             " elements: the program then finds none of its lists and descriptions (merge sections)");
            return;
        }
        seen.push_back(s);
    }
    m_haveDescriptions = FindDescriptions(seen);
    if (!m_haveDescriptions)
        Add(config, true, "the script has no ActionDescString: install and uninstall stop before their first action");
    std::set<std::string> named;
    std::vector<const TiXmlElement*> idle;  // lists the program never runs
    for (const TiXmlElement* list : seen) {
        if (m_stopped || std::strcmp(list->Value(), "Action") != 0) continue;
        const char* name = list->Attribute("name");
        if (name && !named.insert(name).second) {
            Add(list, false, "a second list named \"" + Quote(name) + "\": the program runs the first one only");
            continue;
        }
        const ListKind kind = KindOf(name);
        if (kind == IDLE_LIST) idle.push_back(list);
        else CheckList(list, kind);
    }
    const std::set<const TiXmlElement*> slips = CheckRunLists(config, seen, named);
    // One word for a list that never runs: its elements are not looked at.
    for (const TiXmlElement* list : idle) {
        if (slips.count(list)) continue;
        const char* name = list->Attribute("name");
        const std::string which = name ? "named \"" + Quote(name) + "\"" : "without a name";
        Add(list, false, "the program never runs a list " + which +
                             " (only \"Insall\", \"Uninstall\", \"Install Finish\" and \"Uninstall Finish\"): "
                             "nothing in it runs");
    }
    // Without an uninstall list nothing is removed, and that is said once.
    if (named.count("Uninstall")) CheckRemovals();
    CheckUninstallEntry();
}

// The descriptions of the first ActionDescString; false when there is none.
bool Checker::FindDescriptions(const std::vector<const TiXmlElement*>& sections) {
    const TiXmlElement* descriptions = nullptr;
    for (const TiXmlElement* s : sections) {
        if (std::strcmp(s->Value(), "ActionDescString") != 0) continue;
        if (descriptions) {
            Add(s, false, "a second ActionDescString: the program reads descriptions from the first one only");
            continue;
        }
        descriptions = s;
        for (const TiXmlElement* d = s->FirstChildElement(); d; d = d->NextSiblingElement())
            m_descriptions.insert(d->Value());
    }
    return descriptions != nullptr;
}

// A list named nearly `listName`, or an element named nearly Action, is the
// likely slip where a run list is missing: the first such, and what to say.
const TiXmlElement* Checker::FindSlip(const std::vector<const TiXmlElement*>& seen, const char* listName,
                                      const char* kind, std::string* why) const {
    const std::string spelled = "the " + std::string(kind) + " list is spelled \"" + listName + "\"";
    for (const TiXmlElement* s : seen) {
        const char* name = s->Attribute("name");
        if (!name) continue;
        const bool action = std::strcmp(s->Value(), "Action") == 0;
        if (action && IsNearName(name, listName)) {
            *why = "no list named \"" + std::string(listName) + "\" (this one is \"" + Quote(name) + "\"): " + spelled;
            return s;
        }
        if (!action && std::strcmp(name, listName) == 0 && IsNearName(s->Value(), "Action")) {
            *why = "<" + Quote(s->Value()) + " name=\"" + listName + "\"> is not a list: the element is spelled Action";
            return s;
        }
    }
    return nullptr;
}

// A script may leave out the install or the uninstall list (a patch that
// only installs, a cleaner that only removes): the program then runs the
// mode that has one, and the other ends 1603 with the list missing in its
// log, after which that mode's finish list runs all the same. Without either
// list no element but those of the finish lists ever runs. The lists named
// as likely slips are returned: they need no other word.
std::set<const TiXmlElement*> Checker::CheckRunLists(const TiXmlElement* config,
                                                     const std::vector<const TiXmlElement*>& seen,
                                                     const std::set<std::string>& named) {
    struct RunList {
        const char* name;
        const char* kind;
        const char* run;
        const char* finish;
    };
    const RunList runLists[] = {{"Insall", "install", "an install", "Install Finish"},
                                {"Uninstall", "uninstall", "an uninstall", "Uninstall Finish"}};
    const bool neither = !named.count("Insall") && !named.count("Uninstall");
    const auto ends = [](bool finishRuns, const std::string& finish) {
        return "ends 1603 " + (finishRuns ? "having run only " + finish : std::string("without changing anything"));
    };
    std::set<const TiXmlElement*> slips;
    for (const RunList& run : runLists) {
        if (named.count(run.name) || m_stopped) continue;
        const std::string effect = std::string(run.run) + " of this product " +
                                   ends(HasElements(seen, run.finish), "its finish list (\"" + std::string(run.finish) + "\")");
        std::string why;
        const TiXmlElement* near = FindSlip(seen, run.name, run.kind, &why);
        if (near) slips.insert(near);
        // Without both lists the error below says what happens, once.
        if (near) Add(near, false, neither ? why : why + "; without the list, " + effect);
        else if (!neither) Add(config, false, "no " + std::string(run.kind) + " list (<Action name=\"" + run.name + "\">): " + effect);
    }
    if (neither && !m_stopped)
        Add(config, true, "the script has no list to run (<Action name=\"Insall\"> or <Action name=\"Uninstall\">): every "
                          "install and uninstall of it " +
                              ends(HasElements(seen, "Install Finish") || HasElements(seen, "Uninstall Finish"),
                                   "its finish lists"));
    return slips;
}

// An element the program cannot run. In a run list an error: the run stops
// there (1603), after the elements before it have made their changes; a
// `describable` one fails when it runs, the others already when described.
// In a finish list a warning: the run's exit status does not depend on it.
void Checker::AddFault(const TiXmlBase* at, const std::string& text, bool describable) {
    if (m_listKind == FINISH_LIST) Add(at, false, text + kFinishStops);
    else Add(at, true, describable ? text + kFailsWhenRun : text);
}

void Checker::CheckPackageSource(const TiXmlElement* e, const std::string& value) {
    if (!m_in.haveFiles || value.compare(0, std::strlen(kSrcRoot), kSrcRoot) != 0) return;
    const bool folder = !value.empty() && (value.back() == '*' || value.back() == '\\');
    // The package's names are UTF-8.
    std::string inPackage = value.substr(std::strlen(kSrcRoot)), utf8;
    if (ToUtf8(inPackage, &utf8)) inPackage = utf8;
    const std::string path = NormalPath(inPackage);
    std::string relative = path;
    while (!relative.empty() && relative[0] == '\\') relative.erase(0, 1);
    const bool held = folder ? m_in.folders.count(relative) != 0 : m_in.files.count(relative) != 0;
    if (!held)
        AddFault(e, std::string("the package holds no ") + (folder ? "folder " : "file ") +
                        ValidUtf8(relative.substr(0, kMaxQuoted)), true);
}

// How the program reads one attribute: only what it refuses is an error;
// a value it reads in a way the author may not mean is a warning.
void Checker::CheckValue(const TiXmlElement* e, const AttrSpec& a, const std::string& where) {
    const std::string name = e->Value();
    const std::string& value = Attr(e, a.name);
    const std::string shown = where + ": " + name + "'s " + a.name + "=\"" + Quote(value) + "\"";
    if (a.kind == BOOLEAN && !EqualNoCase(value, "true") && !EqualNoCase(value, "false"))
        Add(e, false, shown + " is not true or false: read as false");
    if (a.kind != INTEGER) return;
    const Number n = ReadNumber(value, 0);
    // Not read (Pid beside Name), or refused by the element's own rules.
    if ((name == "KillProcess" && (e->Attribute("Name") || n.value == 0)) || (a.rule == SPECIAL && value.empty())) return;
    const std::string effect = std::strcmp(a.name, "Interval") == 0 && n.value == 0 ? ", which creates no task" : "";
    if (n.overflow) Add(e, false, shown + " does not fit in 32 bits");
    else if (!n.plain) Add(e, false, shown + " is not a number: read as " + std::to_string(n.value) + effect);
}

void Checker::CheckAction(const TiXmlElement* e, const ActionSpec& spec, const std::string& where) {
    const std::string name = e->Value();
    auto present = [e](const char* a) { return e->Attribute(a) != nullptr; };
    for (const AttrSpec& a : spec.attributes) {
        if (a.rule == REQUIRED && !present(a.name))
            AddFault(e, where + ": " + name + " needs the attribute " + a.name);
        else if ((a.rule == REQUIRED || a.rule == NOT_EMPTY_IF_PRESENT) && present(a.name) && Attr(e, a.name).empty())
            AddFault(e, where + ": " + name + "'s attribute " + a.name + " is empty");
        if (present(a.name)) CheckValue(e, a, where);
    }
    CheckSpecialRules(e, where);
    if (name == "File" || name == "RunRegFile") CheckPackageSource(e, Attr(e, "Src"));
    // Attributes the action does not read: likely typos.
    for (const TiXmlAttribute* a = e->FirstAttribute(); a; a = a->Next()) {
        const bool read = std::any_of(spec.attributes.begin(), spec.attributes.end(),
                                      [a](const AttrSpec& s) { return std::strcmp(s.name, a->Name()) == 0; });
        if (!read) Add(a, false, where + ": " + name + " does not read the attribute " + Quote(a->Name()));
        else if (std::strcmp(a->Name(), "os") == 0 && Attr(e, "os") != "os64")
            Add(a, false, where + ": os=\"" + Quote(Attr(e, "os")) + "\" is not a known value (os64)");
    }
}

// The rules that depend on other attributes.
void Checker::CheckSpecialRules(const TiXmlElement* e, const std::string& where) {
    const std::string name = e->Value();
    auto present = [e](const char* a) { return e->Attribute(a) != nullptr; };
    auto missing = [&](const char* a) { AddFault(e, where + ": " + name + " needs the attribute " + a); };
    auto empty = [&](const char* a) { AddFault(e, where + ": " + name + "'s attribute " + a + " is empty"); };
    if (name == "KillProcess") {
        if (present("Name") && Attr(e, "Name").empty()) empty("Name");
        if (present("Name") && present("Pid"))
            Add(e, false, where + ": KillProcess reads Pid only without Name");
        if (!present("Name") && (!present("Pid") || ReadNumber(Attr(e, "Pid"), 0).value == 0))
            AddFault(e, where + ": KillProcess needs Name, or a Pid other than 0");
    } else if (name == "UnRegCert") {
        // With CertType the key-linked certificates go, whatever else the
        // element carries; without it, the certificate of the file Src.
        const bool keyed = present("CertType") || !present("Src");
        for (const char* a : {"CertType", "KeySpec"}) {
            if (!keyed) {
                if (present(a)) Add(e, false, where + ": UnRegCert reads " + a + " only with CertType");
            } else if (!present(a)) {
                missing(a);
            } else if (Attr(e, a).empty()) {
                empty(a);
            }
        }
        if (present("CertType") && present("Src"))
            Add(e, false, where + ": UnRegCert with CertType removes the key-linked certificates and does not read Src");
    } else if (name == "AddRegister") {
        const std::string& type = Attr(e, "ValueType");
        const std::string& data = Attr(e, "ValueData");
        if (!present("ValueData")) missing("ValueData");
        else if (data.empty() && type != "REG_BINARY") empty("ValueData");
        static const char* const types[] = {"REG_SZ", "REG_DWORD", "REG_BINARY"};
        if (std::none_of(std::begin(types), std::end(types), [&](const char* t) { return type == t; }))
            AddFault(e, where + ": ValueType \"" + Quote(type) + "\" is not REG_SZ, REG_DWORD or REG_BINARY", true);
        const Number n = ReadNumber(data, 0);
        const std::string shown = where + ": ValueData \"" + Quote(data) + "\"";
        if (type == "REG_DWORD" && !data.empty() && !n.plain)
            Add(e, false, shown + (n.overflow ? " does not fit in 32 bits" : " is not a number: written as " + std::to_string(n.value)));
        if (type == "REG_BINARY" && !IsHexPairs(data)) AddFault(e, shown + " is not pairs of hex digits", true);
    } else if (name == "SetAppTaskScheduler") {
        const std::string& type = Attr(e, "Type");
        static const char* const kinds[] = {"Create", "Delete", "Run", "End"};
        if (!type.empty() && std::none_of(std::begin(kinds), std::end(kinds), [&](const char* k) { return type == k; }))
            Add(e, false, where + ": Type \"" + Quote(type) + "\" is not Create, Delete, Run or End: run as Create");
        const bool create = type == "Create";
        for (const char* a : {"AppPath", "Interval"}) {
            if (!present(a) && create) missing(a);
            else if (present(a) && Attr(e, a).empty()) empty(a);
        }
    }
    if (name == "AddRegister" || name == "DelRegister") {
        static const char* const roots[] = {"HKEY_CLASSES_ROOT", "HKEY_CURRENT_USER", "HKEY_LOCAL_MACHINE", "HKEY_USERS",
                                            "HKEY_CURRENT_CONFIG"};
        const std::string& root = Attr(e, "Root");
        if (!root.empty() && std::none_of(std::begin(roots), std::end(roots), [&](const char* r) { return root == r; }))
            AddFault(e, where + ": Root \"" + Quote(root) + "\" is not one of the five root keys", true);
    }
}

// The elements of a list the program runs, as its actions read them.
void Checker::CheckList(const TiXmlElement* list, ListKind kind) {
    m_listKind = kind;
    const std::string listName = list->Attribute("name");
    int index = 0, total = 0;
    for (const TiXmlElement* e = list->FirstChildElement(); e; e = e->NextSiblingElement()) ++total;
    for (const TiXmlElement* e = list->FirstChildElement(); e && !m_stopped; e = e->NextSiblingElement()) {
        ++index;
        const std::string where = "action " + std::to_string(index) + " of " + std::to_string(total) + " in \"" +
                                  Quote(listName) + "\"";
        const std::string name = e->Value();
        const ActionSpec* spec = nullptr;
        for (const ActionSpec& s : Actions())
            if (name == s.element) spec = &s;
        if (!spec) {
            // The finish lists pass over elements they do not know; the run lists stop.
            if (kind == RUN_LIST) Add(e, true, where + ": no action handles the element " + Quote(name));
            else Add(e, false, where + ": no action handles the element " + Quote(name) + ": the finish list passes over it");
            continue;
        }
        // Only the run lists describe their elements; without any
        // ActionDescString that is said once.
        if (kind == RUN_LIST && m_haveDescriptions && !m_descriptions.count(name))
            Add(e, true, where + ": " + name + " has no description in ActionDescString");
        CheckAction(e, *spec, where);
        if (listName == "Insall") m_install.push_back(e);
        if (listName == "Uninstall") m_uninstall.push_back(e);
    }
    m_listKind = RUN_LIST;
}

}  // namespace internal
}  // namespace wbcheck
