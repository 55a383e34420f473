// `wbpack check` and the program agree, both ways: every script that the
// check passes without an error, the program completes, and every script
// that the program completes, on Windows in each of its three languages, the
// check passes without an error, but for the few rules where it is
// deliberately stricter. The program completes a script when it loads it,
// can start a run list (the descriptions are there, and one of Insall and
// Uninstall), and can describe and run every element of its run lists (none
// fails every time its turn comes). The scripts are mutations of the sample
// product's script, one change each; both sides read the same bytes here,
// the check with its own code and the program with its own.
#include <gtest/gtest.h>
#include <windows.h>
#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>
#include <tinyxml.h>
#include "TestUtil.h"
#include "ScriptCheck.h"
#include "actions/FileActions.h"
#include "actions/RegistryActions.h"
#include "engine/ScriptValues.h"
#include "script/ActionRegistry.h"
#include "script/SetupScript.h"

using namespace wbtest;

namespace {

struct Mutation {
    std::string what;
    std::string text;
};

std::string Utf8(const std::wstring& w) {
    if (w.empty()) return std::string();
    std::string out(size_t(WideCharToMultiByte(CP_UTF8, 0, w.c_str(), int(w.size()), nullptr, 0, nullptr, nullptr)), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.c_str(), int(w.size()), &out[0], int(out.size()), nullptr, nullptr);
    return out;
}

std::wstring Wide(const std::string& utf8) {
    if (utf8.empty()) return std::wstring();
    std::wstring out(size_t(MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), int(utf8.size()), nullptr, 0)), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), int(utf8.size()), &out[0], int(out.size()));
    return out;
}

// The seed's package, unpacked: a work folder that holds each file and
// folder the seed's elements take from $(srcroot), removed at the end. Its
// path, with the trailing backslash, as $(srcroot) holds it.
const std::string& SeedPackage(const std::string& seed) {
    static TempDir folder;
    static const std::string root = [&] {
        static const char kFrom[] = "Src=\"$(srcroot)";
        for (size_t at = seed.find(kFrom); at != std::string::npos; at = seed.find(kFrom, at + 1)) {
            const size_t start = at + sizeof kFrom - 1;
            std::wstring path = folder.Path() + Wide(seed.substr(start, seed.find('"', start) - start));
            const bool tree = path.back() == L'*';
            if (tree) path.pop_back();
            for (size_t slash = path.find(L'\\', folder.Path().size() + 1); slash != std::wstring::npos;
                 slash = path.find(L'\\', slash + 1))
                CreateDirectoryW(path.substr(0, slash).c_str(), nullptr);
            if (!tree) WriteFileBytes(path, "x");
        }
        return Utf8(folder.Path()) + "\\";
    }();
    return root;
}

// Why an element that the program describes fails every time its turn
// comes, as its action finds when it runs (on the Windows where it runs,
// whatever its os says); empty when it can run. Of its sources only those
// in the work folder are known.
std::string NeverRuns(CSetupAction* action, const std::string& srcroot) {
    if (auto* add = dynamic_cast<CAddRegisterAction*>(action)) {
        const std::wstring type = add->m_strValueType.Wide();
        std::vector<BYTE> bytes;
        if (!RootKeyFromName(add->m_strRoot.Wide())) return "a Root it does not know";
        if (type != L"REG_SZ" && type != L"REG_DWORD" && type != L"REG_BINARY") return "a ValueType it does not know";
        if (type == L"REG_BINARY" && !ParseHexBytes(add->m_strValueData.Ansi(), &bytes)) return "data that is not hex";
    }
    if (auto* del = dynamic_cast<CDelRegisterAction*>(action))
        if (!RootKeyFromName(del->m_strRoot.Wide())) return "a Root it does not know";
    std::wstring source;
    if (auto* file = dynamic_cast<CFileAction*>(action)) source = file->m_strSrc.Wide();
    if (auto* import = dynamic_cast<CRunRegFileAction*>(action)) source = import->m_strSrc.Wide();
    const std::wstring root = Wide(srcroot);
    if (source.size() < root.size() || _wcsnicmp(source.c_str(), root.c_str(), root.size()) != 0) return std::string();
    while (!source.empty() && (source.back() == L'*' || source.back() == L'\\')) source.pop_back();
    return Exists(source) ? std::string() : "a source the package does not hold";
}

// What the program makes of a script: empty when it completes it, else why
// not. A script may lack one of its run lists: the program then ends 1603 in
// that mode alone, and says so.
std::string ProgramRefusal(const std::string& text, const std::string& srcroot, int language = 1) {
    CSetupScript script;
    WBRESULT r = script.LoadText(text.data(), text.size(), language);
    if (r != WB_OK) return "load: " + Utf8(script.m_fault);
    ScriptValues values;
    std::wstring cause;
    r = ReadScriptValues(script, srcroot.c_str(), &values, &cause);
    if (r != WB_OK) return "load: " + Utf8(cause);
    std::unique_ptr<CScriptNode> descriptions(script.FindSection("ActionDescString", nullptr));
    if (!descriptions) return "no ActionDescString section";
    CActionRegistry registry;
    bool runList = false;
    for (const char* name : {"Insall", "Uninstall"}) {
        std::unique_ptr<CScriptNode> list(script.FindSection("Action", name));
        if (!list) continue;
        runList = true;
        for (CScriptNode* element = list->GetFirstChild(); element; element = list->GetNextChild()) {
            const std::string where = std::string(name) + " line " + std::to_string(element->GetLine()) + " " +
                                      element->GetName();
            std::unique_ptr<CSetupAction> action(registry.CreateAction(element));
            if (!action) return where + ": no action";
            CDualString description;
            if (action->Describe(descriptions.get(), nullptr, description) != WB_OK)
                return where + ": " + Utf8(action->m_problem);
            const std::string never = NeverRuns(action.get(), srcroot);
            if (!never.empty()) return where + ": fails each time it runs: " + never;
        }
    }
    return runList ? std::string() : "neither run list";
}

std::string Print(const TiXmlDocument& doc) {
    TiXmlPrinter printer;
    doc.Accept(&printer);
    return printer.CStr();
}

// Every element of the document in order, Config's descendants only.
void Collect(TiXmlElement* e, std::vector<TiXmlElement*>* out) {
    for (TiXmlElement* c = e->FirstChildElement(); c; c = c->NextSiblingElement()) {
        out->push_back(c);
        Collect(c, out);
    }
}

std::string Describe(TiXmlElement* e) {
    std::string path = e->Value();
    for (TiXmlNode* p = e->Parent(); p && p->ToElement(); p = p->Parent()) {
        const char* name = p->ToElement()->Attribute("name");
        path = std::string(p->Value()) + (name ? std::string("[") + name + "]" : "") + "/" + path;
    }
    return path + " (seed line " + std::to_string(e->Row()) + ")";
}

// One change at a time: each element removed or misspelt, each attribute
// removed or given another value, each text changed, and the attributes of
// the actions given to every other action.
std::vector<Mutation> Mutations(const std::string& seed) {
    TiXmlDocument source;
    source.Parse(seed.c_str(), nullptr, TIXML_DEFAULT_ENCODING);
    // The seed's finish lists are empty: an element in each, mutated as the
    // others are, shows the faults that only stop a finish list.
    for (TiXmlElement* list = source.FirstChildElement("Config")->FirstChildElement("Action"); list;
         list = list->NextSiblingElement("Action")) {
        const std::string name = list->Attribute("name") ? list->Attribute("name") : "";
        TiXmlElement finish(name == "Install Finish" ? "AddRegister" : "DelRegister");
        finish.SetAttribute("Root", "HKEY_CURRENT_USER");
        finish.SetAttribute("SubKey", "$(ProductKey)");
        if (name == "Install Finish") {
            finish.SetAttribute("ValueName", "Finished");
            finish.SetAttribute("ValueType", "REG_BINARY");
            finish.SetAttribute("ValueData", "01");
        }
        if (name == "Install Finish" || name == "Uninstall Finish") list->InsertEndChild(finish);
    }
    std::vector<TiXmlElement*> original;
    std::set<std::string> attributeNames;
    Collect(source.FirstChildElement("Config"), &original);
    for (TiXmlElement* e : original)
        for (const TiXmlAttribute* a = e->FirstAttribute(); a; a = a->Next()) attributeNames.insert(a->Name());
    std::vector<Mutation> out;
    auto mutate = [&](size_t index, const std::string& what, const std::function<void(TiXmlElement*)>& change) {
        TiXmlDocument copy(source);
        std::vector<TiXmlElement*> elements;
        Collect(copy.FirstChildElement("Config"), &elements);
        change(elements[index]);
        out.push_back({Describe(original[index]) + ": " + what, Print(copy)});
    };
    const char* const values[] = {"", "x", "0", "1.2", "{x}", "true", "$(ProductName)", "a&amp;b"};
    for (size_t i = 0; i < original.size(); ++i) {
        TiXmlElement* e = original[i];
        const std::string name = e->Value();
        mutate(i, "removed", [](TiXmlElement* m) { m->Parent()->RemoveChild(m); });
        mutate(i, "misspelt", [&](TiXmlElement* m) { m->SetValue(name.substr(0, name.size() - 1).c_str()); });
        for (const TiXmlAttribute* a = e->FirstAttribute(); a; a = a->Next()) {
            const std::string attribute = a->Name();
            mutate(i, attribute + " removed", [&](TiXmlElement* m) { m->RemoveAttribute(attribute.c_str()); });
            for (const char* v : values)
                mutate(i, attribute + "=\"" + v + "\"", [&](TiXmlElement* m) { m->SetAttribute(attribute.c_str(), v); });
        }
        if (e->GetText() || !e->FirstChildElement()) {
            for (const char* v : values)
                mutate(i, std::string("text \"") + v + "\"", [&](TiXmlElement* m) {
                    while (m->FirstChild()) m->RemoveChild(m->FirstChild());
                    if (*v) m->LinkEndChild(new TiXmlText(v));
                });
        }
        const TiXmlElement* parent = e->Parent()->ToElement();
        if (!parent || std::string(parent->Value()) != "Action") continue;
        for (const std::string& attribute : attributeNames) {
            if (e->Attribute(attribute.c_str()) || attribute == "name") continue;
            mutate(i, "with " + attribute + "=\"x\"", [&](TiXmlElement* m) { m->SetAttribute(attribute.c_str(), "x"); });
        }
    }
    // What only the whole Config shows: the program finds its sections only
    // in a Config of at most 128 elements, and descriptions in the first
    // ActionDescString alone.
    {
        TiXmlDocument copy(source);
        TiXmlElement* config = copy.FirstChildElement("Config");
        for (int i = 0; i < 130; ++i) config->InsertBeforeChild(config->FirstChildElement(), TiXmlElement("CustomInfo"));
        out.push_back({"130 sections before the others", Print(copy)});
    }
    {
        TiXmlDocument copy(source);
        TiXmlElement* config = copy.FirstChildElement("Config");
        for (int i = 0; i < 130; ++i) config->InsertEndChild(TiXmlElement("CustomInfo"));
        out.push_back({"130 sections after the others", Print(copy)});
    }
    {
        TiXmlDocument copy(source);
        TiXmlElement* descriptions = copy.FirstChildElement("Config")->FirstChildElement("ActionDescString");
        TiXmlElement second("ActionDescString");
        for (int i = 0; i < 3; ++i) {
            TiXmlNode* last = descriptions->LastChild();
            if (second.FirstChild()) second.InsertBeforeChild(second.FirstChild(), *last);
            else second.InsertEndChild(*last);
            descriptions->RemoveChild(last);
        }
        descriptions->Parent()->InsertAfterChild(descriptions, second);
        out.push_back({"the last three descriptions in a second ActionDescString", Print(copy)});
    }
    // The declaration without an encoding, or with one the program does not
    // know: the texts are then read in the ANSI code page.
    for (const char* encoding : {"", "latin1"}) {
        TiXmlDocument copy(source);
        copy.ReplaceChild(copy.FirstChild(), TiXmlDeclaration("1.0", encoding, ""));
        out.push_back({std::string("the declaration's encoding \"") + encoding + "\"", Print(copy)});
    }
    // A product value left empty, with the elements that take it whole as an
    // attribute (an empty one of those the program refuses, as it should).
    for (const char* name : {"ProductName", "Publisher", "InstallDir"}) {
        TiXmlDocument copy(source);
        TiXmlElement* config = copy.FirstChildElement("Config");
        TiXmlElement* value = config->FirstChildElement("SetupInfo")->FirstChildElement(name);
        while (value->FirstChild()) value->RemoveChild(value->FirstChild());
        const std::string whole = std::string("$(") + name + ")";
        for (TiXmlElement* list = config->FirstChildElement("Action"); list; list = list->NextSiblingElement("Action"))
            for (TiXmlElement* e = list->FirstChildElement(); e;) {
                TiXmlElement* next = e->NextSiblingElement();
                for (const TiXmlAttribute* a = e->FirstAttribute(); a; a = a->Next())
                    if (whole == a->Value()) {
                        list->RemoveChild(e);
                        break;
                    }
                e = next;
            }
        out.push_back({std::string("SetupInfo/") + name + " empty, the elements that take it whole removed", Print(copy)});
    }
    // A source the package does not hold (the package holds each the seed
    // names), in the install list and in its finish list.
    for (const char* listName : {"Insall", "Install Finish"}) {
        TiXmlDocument copy(source);
        TiXmlElement* list = copy.FirstChildElement("Config")->FirstChildElement("Action");
        while (std::string(list->Attribute("name")) != listName) list = list->NextSiblingElement("Action");
        TiXmlElement file("File");
        file.SetAttribute("Src", "$(srcroot)\\PackageFiles\\bin\\absent.txt");
        file.SetAttribute("Dest", "$(InstallDir)\\absent.txt");
        list->InsertBeforeChild(list->FirstChild(), file);
        out.push_back({std::string("a File source the package does not hold, first in ") + listName, Print(copy)});
    }
    // Neither run list: the other mutations take away one at a time.
    {
        TiXmlDocument copy(source);
        TiXmlElement* config = copy.FirstChildElement("Config");
        for (const char* name : {"Insall", "Uninstall"})
            for (TiXmlElement* list = config->FirstChildElement("Action"); list; list = list->NextSiblingElement("Action"))
                if (list->Attribute("name") && std::string(list->Attribute("name")) == name) {
                    config->RemoveChild(list);
                    break;
                }
        out.push_back({"both run lists removed", Print(copy)});
    }
    // A localized key is a variable only through its language texts.
    {
        TiXmlDocument copy(source);
        TiXmlElement* config = copy.FirstChildElement("Config");
        TiXmlElement strings("CustomString"), brand("Brand"), custom("CustomInfo"), use("Uses");
        brand.InsertEndChild(TiXmlText("Acme"));
        strings.InsertEndChild(brand);
        use.InsertEndChild(TiXmlText("$(Brand)"));
        custom.InsertEndChild(use);
        config->InsertBeforeChild(config->FirstChildElement(), custom);
        config->InsertBeforeChild(config->FirstChildElement(), strings);
        out.push_back({"a CustomString key of bare text, referenced", Print(copy)});
    }
    return out;
}

// The three languages the program reads a script in: English, then
// Simplified and Traditional Chinese.
const int kLanguages[] = {1, 0, 2};

// Where the check errs though the program completes the script: each
// rule's error, as the check words it, and why it stays an error (the same
// list is in docs/script.md).
const struct Stricter {
    const char* error;
    const char* reason;
} kStricter[] = {
    {"ProductCode is empty",
     "the program takes it, but then finds no installed version, keeps no second setup of the product out, and "
     "$(ProductCode) below the Uninstall key names that key itself"},
};

// The package of the seed: every file and folder its File and RunRegFile
// elements take from $(srcroot).
void AddSeedPackage(const std::string& seed, wbcheck::Input* input) {
    static const char kFrom[] = "Src=\"$(srcroot)";
    for (size_t at = seed.find(kFrom); at != std::string::npos; at = seed.find(kFrom, at + 1)) {
        const size_t start = at + sizeof kFrom - 1;
        std::string path = seed.substr(start, seed.find('"', start) - start);
        const bool folder = !path.empty() && path.back() == '*';
        wbcheck::AddPackagePath(input, folder ? path.substr(0, path.size() - 1) : path, folder);
    }
}

struct Outcome {
    std::string what;
    std::vector<std::string> errors;  // the check's
    std::string refused[3];           // the program's, by kLanguages; unknown after one refusal when the check errs
    bool Completed() const {
        return std::all_of(std::begin(refused), std::end(refused), [](const std::string& r) { return r.empty(); });
    }
};

// Each mutation through both, once for the tests that read them.
const std::vector<Outcome>& Outcomes() {
    static const std::vector<Outcome> outcomes = [] {
        std::string seed;
        std::vector<Outcome> out;
        if (!ReadFileBytes(BinPath(L"agreement_seed.xml"), &seed)) return out;
        for (const Mutation& m : Mutations(seed)) {
            Outcome o;
            o.what = m.what;
            wbcheck::Input input;
            input.script = m.text;
            input.haveFiles = true;
            AddSeedPackage(seed, &input);
            for (const wbcheck::Diagnostic& d : wbcheck::CheckScript(input))
                if (d.error) o.errors.push_back(d.text);
            for (size_t i = 0; i < 3; ++i) {
                o.refused[i] = ProgramRefusal(m.text, SeedPackage(seed), kLanguages[i]);
                // With a check error, one refusal settles it either way.
                if (!o.errors.empty() && !o.refused[i].empty()) break;
            }
            out.push_back(o);
        }
        return out;
    }();
    return outcomes;
}

// An error's rule: its text without the element's place and the quoted values.
std::string RuleOf(const std::string& error) {
    std::string rule;
    const size_t place = error.compare(0, 7, "action ") == 0 ? error.find("\": ") : std::string::npos;
    bool quoted = false;
    for (size_t i = place == std::string::npos ? 0 : place + 3; i < error.size(); ++i) {
        if (error[i] == '"') rule += (quoted = !quoted) ? "\"" : "...\"";
        else if (!quoted) rule += error[i];
    }
    return rule;
}

std::string Shown(const std::vector<std::string>& list) {
    std::string shown;
    for (size_t i = 0; i < list.size() && i < 40; ++i) shown += list[i] + "\n";
    return shown;
}

}  // namespace

TEST(ScriptAgreement, WhatTheCheckPassesTheProgramCompletes) {
    std::string seed;
    ASSERT_TRUE(ReadFileBytes(BinPath(L"agreement_seed.xml"), &seed));
    ASSERT_EQ(ProgramRefusal(seed, SeedPackage(seed)), "") << "the seed itself";
    const std::vector<Outcome>& outcomes = Outcomes();
    ASSERT_GT(outcomes.size(), 1000u);
    size_t passed = 0, refusedByBoth = 0;
    std::vector<std::string> disagreements;
    for (const Outcome& o : outcomes) {
        if (!o.errors.empty()) {
            refusedByBoth += !o.Completed();
            continue;
        }
        ++passed;
        for (size_t i = 0; i < 3; ++i) {
            if (o.refused[i].empty()) continue;
            disagreements.push_back(o.what + "\n    the program (language " + std::to_string(kLanguages[i]) +
                                    "): " + o.refused[i]);
            break;
        }
    }
    EXPECT_TRUE(disagreements.empty()) << disagreements.size() << " of " << outcomes.size()
                                       << " scripts passed the check and were refused by the program:\n"
                                       << Shown(disagreements);
    std::printf("%zu mutations: %zu passed the check, %zu refused by both\n", outcomes.size(), passed, refusedByBoth);
}

TEST(ScriptAgreement, WhatTheProgramCompletesTheCheckPasses) {
    const std::vector<Outcome>& outcomes = Outcomes();
    ASSERT_GT(outcomes.size(), 1000u);
    std::map<std::string, std::pair<size_t, std::string>> disagreements;  // by rule: how many, the first
    std::set<std::string> stricterSeen;
    size_t completed = 0, disagreeing = 0;
    for (const Outcome& o : outcomes) {
        if (!o.Completed()) continue;
        ++completed;
        for (const std::string& error : o.errors) {
            const Stricter* rule = std::find_if(std::begin(kStricter), std::end(kStricter), [&](const Stricter& r) {
                return error.find(r.error) != std::string::npos;
            });
            if (rule != std::end(kStricter)) {
                stricterSeen.insert(rule->error);
                continue;
            }
            auto& found = disagreements[RuleOf(error)];
            if (found.first++ == 0) found.second = o.what + "\n    the check: " + error;
            ++disagreeing;
            break;
        }
    }
    std::vector<std::string> shown;
    for (const auto& rule : disagreements)
        shown.push_back(std::to_string(rule.second.first) + " x " + rule.first + ", first:\n  " + rule.second.second);
    EXPECT_TRUE(disagreements.empty()) << disagreeing << " of " << completed
                                       << " scripts that the program completes drew a check error, by rule:\n"
                                       << Shown(shown);
    // Each stricter rule is met by some mutation: the list holds no rule the check no longer has.
    for (const Stricter& rule : kStricter)
        EXPECT_TRUE(stricterSeen.count(rule.error)) << "no mutation met the stricter rule \"" << rule.error << "\"";
    std::printf("%zu mutations the program completes in the three languages\n", completed);
}
