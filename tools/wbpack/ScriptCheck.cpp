#include "ScriptCheck.h"
#include <tinyxml.h>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

namespace wbcheck {

namespace {

enum Rule { REQUIRED, OPTIONAL, NOT_EMPTY_IF_PRESENT, SPECIAL };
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
        {"UnRegCert", {{"StoreName", REQUIRED, TEXT}, {"CertType", REQUIRED, TEXT}, {"KeySpec", REQUIRED, TEXT},
                       {"CspName", OPTIONAL, TEXT}, {"CntName", OPTIONAL, TEXT}}},
        {"SetAppTaskScheduler", {{"Name", REQUIRED, TEXT}, {"Type", REQUIRED, TEXT}, {"AppPath", SPECIAL, TEXT},
                                 {"Param", NOT_EMPTY_IF_PRESENT, TEXT}, {"Interval", SPECIAL, INTEGER},
                                 {"Description", OPTIONAL, TEXT}}},
    };
    return actions;
}

const char* const kBuiltins[][2] = {
    {"pf32", "C:\\Program Files (x86)"}, {"pf", "C:\\Program Files (x86)"}, {"pf64", "C:\\Program Files"},
    {"sys32", "C:\\Windows\\SysWow64"}, {"sys", "C:\\Windows\\SysWow64"}, {"sys64", "C:\\Windows\\System32"},
    {"win", "C:\\Windows"}, {"userappdata", "C:\\Users\\User\\AppData\\Roaming"},
    {"commonappdata", "C:\\ProgramData"}, {"usercommon", "C:\\Users\\Public\\"},
    {"userprograms", "C:\\Users\\User\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs"},
    {"commonprograms", "C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs"},
    {"srcroot", "<srcroot>\\"}, {"userdesktop", "C:\\Users\\User\\Desktop"},
    {"commondesktop", "C:\\Users\\Public\\Desktop"}, {"srcexe", "C:\\Temp\\setup.exe"}, {"language", "1"},
};
const char kSrcRoot[] = "<srcroot>\\";  // no real path holds < or >

bool EqualNoCase(const std::string& a, const std::string& b) { return UpperAscii(a) == UpperAscii(b); }

// A path for comparing: upper case, single separators, no trailing one.
std::string NormalPath(std::string p) {
    p = UpperAscii(p);
    std::string out;
    for (char c : p) {
        if (c == '/') c = '\\';
        if (c == '\\' && !out.empty() && out.back() == '\\') continue;
        out += c;
    }
    while (!out.empty() && (out.back() == '\\' || out.back() == '*')) out.pop_back();
    return out;
}

bool Below(const std::string& path, const std::string& folder) {
    return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '\\';
}

class Checker {
public:
    explicit Checker(const Input& in) : m_in(in) {}
    std::vector<Diagnostic> Run();

private:
    void Add(int line, int column, bool error, std::string text) {
        // Paths below the work folder are shown as the script writes them.
        for (size_t at; (at = text.find(kSrcRoot)) != std::string::npos;) {
            size_t end = at + sizeof kSrcRoot - 1;
            while (end < text.size() && text[end] == '\\') ++end;
            text.replace(at, end - at, "$(srcroot)\\");
        }
        m_out.push_back(Diagnostic{line, column, error, text});
    }
    void Add(const TiXmlBase* at, bool error, const std::string& text) {
        Add(at ? at->Row() : 1, at ? at->Column() : 1, error, text);
    }
    bool ReadDeclaration(const TiXmlDocument& doc);
    void CollectVariables(const TiXmlElement* config);
    void CheckReferences();
    void CheckRequiredValues(const TiXmlElement* config);
    void CheckList(const TiXmlElement* list, bool described);
    void CheckAction(const TiXmlElement* e, const ActionSpec& spec, const std::string& where);
    void CheckPackageSource(const TiXmlElement* e, const std::string& value);
    void CheckRemovals();
    bool Lookup(const std::string& name, std::string* value) const;
    std::string Expand(const std::string& text) const;
    std::string Attr(const TiXmlElement* e, const char* name) const {
        const char* v = e->Attribute(name);
        return v ? Expand(v) : std::string();
    }

    const Input& m_in;
    std::vector<Diagnostic> m_out;
    std::map<std::string, std::string> m_vars;
    std::map<std::string, const TiXmlElement*> m_varElements;
    std::set<std::string> m_descriptions;
    std::vector<const TiXmlElement*> m_install, m_uninstall;
};

bool Checker::Lookup(const std::string& name, std::string* value) const {
    auto it = m_vars.find(name);
    if (it != m_vars.end()) return (*value = it->second, true);
    for (const auto& b : kBuiltins)
        if (name == b[0]) return (*value = b[1], true);
    return false;
}

// As the program expands: pass after pass, bounded; an unknown name stays.
std::string Checker::Expand(const std::string& text) const {
    std::string current = text;
    for (int pass = 0; pass < 64 && current.find("$(") != std::string::npos; ++pass) {
        std::string next;
        size_t at = 0;
        for (;;) {
            const size_t ref = current.find("$(", at);
            const size_t close = ref == std::string::npos ? ref : current.find(')', ref + 2);
            if (close == std::string::npos) break;
            std::string value;
            next += current.substr(at, ref - at);
            if (Lookup(current.substr(ref + 2, close - ref - 2), &value)) next += value;
            else next += current.substr(ref, close + 1 - ref);
            at = close + 1;
        }
        next += current.substr(at);
        if (next == current || next.size() > (1u << 16)) break;
        current = next;
    }
    return current;
}

bool Checker::ReadDeclaration(const TiXmlDocument& doc) {
    const TiXmlNode* first = doc.FirstChild();
    const TiXmlDeclaration* decl = first ? first->ToDeclaration() : nullptr;
    if (!decl) {
        Add(first, true, "the file must begin with the XML declaration (<?xml version=\"1.0\" encoding=\"utf-8\"?>)");
        return true;
    }
    const std::string encoding = decl->Encoding();
    static const char* const known[] = {"utf-8", "gbk", "GB18030", "gb2312"};
    for (const char* k : known)
        if (EqualNoCase(encoding, k)) return true;
    Add(decl, true,
        encoding.empty() ? "the declaration names no encoding (utf-8, gbk, GB18030 or gb2312)"
                         : "unsupported encoding \"" + encoding + "\" (utf-8, gbk, GB18030 or gb2312)");
    return true;
}

void Checker::CollectVariables(const TiXmlElement* config) {
    for (const TiXmlElement* s = config->FirstChildElement(); s; s = s->NextSiblingElement()) {
        const std::string section = s->Value();
        const bool variables = section == "SetupInfo" || section == "CustomInfo";
        const bool strings = section == "CustomString" || section == "ActionDescString";
        if (!variables && !strings) continue;
        for (const TiXmlElement* v = s->FirstChildElement(); v; v = v->NextSiblingElement()) {
            std::string value;
            if (variables) {
                value = v->GetText() ? v->GetText() : "";
            } else {
                const TiXmlElement* text = v->FirstChildElement("en_us");
                value = text && text->GetText() ? text->GetText() : (v->GetText() ? v->GetText() : "");
                if (section == "ActionDescString") m_descriptions.insert(v->Value());
            }
            // A later definition wins; an empty one never replaces a value.
            if (!value.empty() || !m_vars.count(v->Value())) {
                m_vars[v->Value()] = value;
                m_varElements[v->Value()] = v;
            }
        }
    }
}

// Every $(name) of the file, comments included, must name something.
void Checker::CheckReferences() {
    const std::string& t = m_in.script;
    int line = 1, column = 1;
    for (size_t i = 0; i < t.size(); ++i) {
        if (t[i] == '$' && i + 1 < t.size() && t[i + 1] == '(') {
            const size_t close = t.find(')', i + 2);
            std::string ignored;
            if (close == std::string::npos) {
                Add(line, column, true, "\"$(\" without its closing \")\"");
            } else {
                const std::string name = t.substr(i + 2, close - i - 2);
                if (name.size() > 127) Add(line, column, true, "a variable name of 128 bytes or more");
                else if (!Lookup(name, &ignored)) Add(line, column, true, "$(" + name + ") is not defined");
            }
        }
        if (t[i] == '\n') {
            ++line;
            column = 1;
        } else if ((static_cast<unsigned char>(t[i]) & 0xC0) != 0x80) {
            ++column;
        }
    }
    // Variables that expand into each other without end.
    for (const auto& v : m_vars) {
        // After the program's bound of passes, a reference to a defined name
        // is still there only when the values name each other without end.
        const std::string expanded = Expand(v.second);
        bool endless = expanded.size() > (1u << 16);
        for (size_t ref = expanded.find("$("); !endless && ref != std::string::npos; ref = expanded.find("$(", ref + 2)) {
            const size_t close = expanded.find(')', ref + 2);
            std::string ignored;
            endless = close != std::string::npos && Lookup(expanded.substr(ref + 2, close - ref - 2), &ignored);
        }
        if (endless) Add(m_varElements[v.first], true, "$(" + v.first + ") expands into itself without end");
    }
}

void Checker::CheckRequiredValues(const TiXmlElement* config) {
    const TiXmlElement* info = config->FirstChildElement("SetupInfo");
    for (const char* name : {"ProductCode", "ProductName", "Publisher", "Version", "InstallDir"}) {
        std::string value;
        if (!Lookup(name, &value) || value.empty())
            Add(info ? static_cast<const TiXmlBase*>(info) : config, true,
                std::string("the program requires ") + name + " (a child of SetupInfo)");
    }
}

bool ReadsAsBoolean(const std::string& v) { return EqualNoCase(v, "true") || EqualNoCase(v, "false"); }

bool ReadsAsInteger(const std::string& v) {
    int n = 0;
    return std::sscanf(v.c_str(), "%d", &n) == 1;
}

void Checker::CheckPackageSource(const TiXmlElement* e, const std::string& value) {
    if (!m_in.haveFiles || value.compare(0, std::strlen(kSrcRoot), kSrcRoot) != 0) return;
    const bool folder = !value.empty() && (value.back() == '*' || value.back() == '\\');
    const std::string path = NormalPath(value.substr(std::strlen(kSrcRoot)));
    std::string relative = path;
    while (!relative.empty() && relative[0] == '\\') relative.erase(0, 1);
    const bool held = folder ? m_in.folders.count(relative) != 0 : m_in.files.count(relative) != 0;
    if (!held) Add(e, true, std::string("the package holds no ") + (folder ? "folder " : "file ") + relative);
}

void Checker::CheckAction(const TiXmlElement* e, const ActionSpec& spec, const std::string& where) {
    const std::string name = e->Value();
    auto present = [e](const char* a) { return e->Attribute(a) != nullptr; };
    auto missing = [&](const char* a) { Add(e, true, where + ": " + name + " needs the attribute " + a); };
    auto empty = [&](const char* a) { Add(e, true, where + ": " + name + "'s attribute " + a + " is empty"); };
    for (const AttrSpec& a : spec.attributes) {
        const std::string value = Attr(e, a.name);
        if (a.rule == REQUIRED && !present(a.name)) missing(a.name);
        else if ((a.rule == REQUIRED || a.rule == NOT_EMPTY_IF_PRESENT) && present(a.name) && value.empty()) empty(a.name);
        if (!present(a.name) || value.empty()) continue;
        if (a.kind == BOOLEAN && !ReadsAsBoolean(value))
            Add(e, true, where + ": " + name + "'s " + a.name + "=\"" + value + "\" is not true or false");
        if (a.kind == INTEGER && !ReadsAsInteger(value))
            Add(e, true, where + ": " + name + "'s " + a.name + "=\"" + value + "\" is not a number");
    }
    // The rules that depend on other attributes.
    if (name == "KillProcess") {
        if (present("Name") && Attr(e, "Name").empty()) empty("Name");
        if (!present("Name") && (!present("Pid") || std::atoi(Attr(e, "Pid").c_str()) == 0))
            Add(e, true, where + ": KillProcess needs Name, or a Pid other than 0");
    } else if (name == "AddRegister") {
        if (!present("ValueData")) missing("ValueData");
        else if (Attr(e, "ValueData").empty() && Attr(e, "ValueType") != "REG_BINARY") empty("ValueData");
        static const char* const types[] = {"REG_SZ", "REG_DWORD", "REG_BINARY"};
        const std::string type = Attr(e, "ValueType");
        if (std::none_of(std::begin(types), std::end(types), [&](const char* t) { return type == t; }))
            Add(e, true, where + ": ValueType \"" + type + "\" is not REG_SZ, REG_DWORD or REG_BINARY");
    } else if (name == "SetAppTaskScheduler") {
        const bool create = Attr(e, "Type") == "Create";
        for (const char* a : {"AppPath", "Interval"}) {
            if (!present(a) && create) missing(a);
            else if (present(a) && Attr(e, a).empty()) empty(a);
        }
    }
    if (name == "AddRegister" || name == "DelRegister") {
        static const char* const roots[] = {"HKEY_CLASSES_ROOT", "HKEY_CURRENT_USER", "HKEY_LOCAL_MACHINE", "HKEY_USERS",
                                            "HKEY_CURRENT_CONFIG"};
        const std::string root = Attr(e, "Root");
        if (!root.empty() && std::none_of(std::begin(roots), std::end(roots), [&](const char* r) { return root == r; }))
            Add(e, true, where + ": Root \"" + root + "\" is not one of the five root keys");
    }
    if (name == "File" || name == "RunRegFile") CheckPackageSource(e, Attr(e, "Src"));
    // Attributes the action does not read: likely typos.
    for (const TiXmlAttribute* a = e->FirstAttribute(); a; a = a->Next()) {
        const bool read = std::any_of(spec.attributes.begin(), spec.attributes.end(),
                                      [a](const AttrSpec& s) { return std::strcmp(s.name, a->Name()) == 0; });
        if (!read) Add(a, false, where + ": " + name + " does not read the attribute " + a->Name());
        else if (std::strcmp(a->Name(), "os") == 0 && Expand(a->Value()) != "os64")
            Add(a, false, where + ": os=\"" + Expand(a->Value()) + "\" is not a known value (os64)");
    }
}

void Checker::CheckList(const TiXmlElement* list, bool described) {
    const std::string listName = list->Attribute("name") ? list->Attribute("name") : "";
    int index = 0, total = 0;
    for (const TiXmlElement* e = list->FirstChildElement(); e; e = e->NextSiblingElement()) ++total;
    for (const TiXmlElement* e = list->FirstChildElement(); e; e = e->NextSiblingElement()) {
        ++index;
        const std::string where = "action " + std::to_string(index) + " of " + std::to_string(total) + " in \"" +
                                  listName + "\"";
        const std::string name = e->Value();
        const ActionSpec* spec = nullptr;
        for (const ActionSpec& s : Actions())
            if (name == s.element) spec = &s;
        if (!spec) {
            // The finish lists pass over elements they do not know; the run lists stop.
            Add(e, described, where + ": no action handles the element " + name);
            continue;
        }
        if (described && !m_descriptions.count(name))
            Add(e, true, where + ": " + name + " has no description in ActionDescString");
        CheckAction(e, *spec, where);
        if (listName == "Insall") m_install.push_back(e);
        if (listName == "Uninstall") m_uninstall.push_back(e);
    }
}

// What the install list creates and no uninstall list removes.
void Checker::CheckRemovals() {
    auto removedPath = [&](const std::string& path) {
        for (const TiXmlElement* u : m_uninstall) {
            const std::string n = u->Value();
            const std::string src = NormalPath(Attr(u, "Src"));
            if (n == "DelFile" && src == path) return true;
            // A folder removes what is in it only when it goes whole (CheckIsEmpty="false").
            if (n == "DelDir" && (src == path || (Below(path, src) && EqualNoCase(Attr(u, "CheckIsEmpty"), "false"))))
                return true;
        }
        return false;
    };
    auto removedValue = [&](const TiXmlElement* add) {
        const std::string root = Attr(add, "Root"), key = NormalPath(Attr(add, "SubKey")),
                          value = UpperAscii(Attr(add, "ValueName"));
        const bool view64 = EqualNoCase(Attr(add, "Key64"), "true");
        for (const TiXmlElement* u : m_uninstall) {
            if (std::strcmp(u->Value(), "DelRegister") != 0 || Attr(u, "Root") != root ||
                EqualNoCase(Attr(u, "Key64"), "true") != view64)
                continue;
            const std::string delKey = NormalPath(Attr(u, "SubKey")), delValue = UpperAscii(Attr(u, "ValueName"));
            if (delValue.empty() && (delKey == key || Below(key, delKey))) return true;
            if (delKey == key && delValue == value) return true;
        }
        return false;
    };
    auto removedBy = [&](const char* element, const char* attribute, const std::string& value,
                         const char* typeAttribute, const char* type) {
        for (const TiXmlElement* u : m_uninstall)
            if (std::strcmp(u->Value(), element) == 0 && Attr(u, attribute) == value &&
                (!typeAttribute || Attr(u, typeAttribute) == type))
                return true;
        return false;
    };
    for (const TiXmlElement* e : m_install) {
        const std::string n = e->Value();
        std::string what;
        if (n == "File" && !removedPath(NormalPath(Attr(e, "Dest")))) {
            what = "the file or folder " + Attr(e, "Dest");
        } else if (n == "CreateShortcut") {
            std::string link = Attr(e, "RootPath") + "\\" + Attr(e, "SubDirName") + "\\" + Attr(e, "Name");
            const std::string upper = UpperAscii(link);
            if (upper.size() < 4 || upper.compare(upper.size() - 4, 4, ".LNK") != 0) link += ".lnk";
            if (!removedPath(NormalPath(link))) what = "the shortcut " + link;
        } else if (n == "AddRegister" && !removedValue(e)) {
            what = "the registry value " + Attr(e, "Root") + "\\" + Attr(e, "SubKey") + "\\" + Attr(e, "ValueName");
        } else if (n == "AddTrustedSite" && !removedBy("DelTrustedSite", "Url", Attr(e, "Url"), nullptr, nullptr)) {
            what = "the trusted site " + Attr(e, "Url");
        } else if (n == "SetAppTaskScheduler" && Attr(e, "Type") == "Create" &&
                   !removedBy("SetAppTaskScheduler", "Name", Attr(e, "Name"), "Type", "Delete")) {
            what = "the scheduled task " + Attr(e, "Name");
        } else if (n == "RegCertFile") {
            // No action removes a certificate added from a file: UnRegCert
            // takes only certificates linked to a private key.
            Add(e, false, "the install list adds the certificate " + Attr(e, "Src") +
                              ", which no action of the format removes");
        }
        if (!what.empty()) Add(e, false, "the install list creates " + what + ", which no uninstall list removes");
    }
}

std::vector<Diagnostic> Checker::Run() {
    std::string text = m_in.script;
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
    else if (text.compare(0, 2, "\xFE\xFF") == 0) text.erase(0, 2);
    // Spare NULs, as the program parses: the parser steps over a whole UTF-8
    // sequence at once, and a lead byte at the very end would take it past one.
    text.append(4, '\0');
    TiXmlDocument doc;
    doc.Parse(text.c_str(), nullptr, TIXML_DEFAULT_ENCODING);
    if (doc.Error()) {
        Add(doc.ErrorRow() ? doc.ErrorRow() : 1, doc.ErrorCol() ? doc.ErrorCol() : 1, true,
            std::string("not well-formed XML: ") + doc.ErrorDesc());
        return m_out;
    }
    ReadDeclaration(doc);
    const TiXmlElement* config = nullptr;
    for (const TiXmlNode* n = doc.FirstChild(); n && !config; n = n->NextSibling())
        if (n->ToElement() && std::strcmp(n->Value(), "Config") == 0) config = n->ToElement();
    if (!config) {
        Add(1, 1, true, "the script has no Config element");
        return m_out;
    }
    CollectVariables(config);
    CheckReferences();
    CheckRequiredValues(config);
    for (const TiXmlElement* list = config->FirstChildElement("Action"); list;
         list = list->NextSiblingElement("Action")) {
        const char* name = list->Attribute("name");
        const bool described = name && (std::strcmp(name, "Insall") == 0 || std::strcmp(name, "Uninstall") == 0);
        CheckList(list, described);
    }
    CheckRemovals();
    std::stable_sort(m_out.begin(), m_out.end(), [](const Diagnostic& a, const Diagnostic& b) {
        return a.line != b.line ? a.line < b.line : a.column < b.column;
    });
    return m_out;
}

}  // namespace

std::string UpperAscii(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return s;
}

std::string JsonString(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += char(c);
        }
    }
    return out + "\"";
}

std::vector<Diagnostic> CheckScript(const Input& input) { return Checker(input).Run(); }

void AddPackagePath(Input* input, const std::string& path, bool folder) {
    std::string p = NormalPath(path);
    while (!p.empty() && p[0] == '\\') p.erase(0, 1);
    if (p.empty()) return;
    (folder ? input->folders : input->files).insert(p);
    for (size_t slash = p.rfind('\\'); slash != std::string::npos && slash > 0; slash = p.rfind('\\', slash - 1))
        input->folders.insert(p.substr(0, slash));
}

std::string FormatText(const std::string& file, const std::vector<Diagnostic>& list) {
    std::string out;
    for (const Diagnostic& d : list)
        out += file + ":" + std::to_string(d.line) + ":" + std::to_string(d.column) + ": " +
               (d.error ? "error: " : "warning: ") + d.text + "\n";
    return out;
}

std::string FormatJson(const std::string& file, const std::vector<Diagnostic>& list) {
    std::string out = "[";
    for (size_t i = 0; i < list.size(); ++i) {
        const Diagnostic& d = list[i];
        out += (i ? ", " : "") + std::string("{\"file\": ") + JsonString(file) + ", \"line\": " + std::to_string(d.line) +
               ", \"column\": " + std::to_string(d.column) + ", \"severity\": \"" +
               (d.error ? "error" : "warning") + "\", \"text\": " + JsonString(d.text) + "}";
    }
    return out + "]\n";
}

bool HasErrors(const std::vector<Diagnostic>& list) {
    return std::any_of(list.begin(), list.end(), [](const Diagnostic& d) { return d.error; });
}

}  // namespace wbcheck
