// `wbpack check` and the program agree, both ways: every script that the
// check passes without an error, the program loads, and it describes every
// element of its install and uninstall lists (of those the script has); and
// every script that the program so loads and describes, on Windows in each
// of its three languages, the check passes without an error, but for the
// few rules where it is deliberately stricter. The scripts are mutations of
// the sample product's script, one change each; both sides read the same
// bytes here, the check with its own code and the program with its own.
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

// What the program makes of a script: empty when it loads it and describes
// every element of each run list it has, else why not. A script may lack
// one list or both: the program then ends 1603 in that mode, and says so.
std::string ProgramRefusal(const std::string& text, int language = 1) {
    CSetupScript script;
    WBRESULT r = script.LoadText(text.data(), text.size(), language);
    if (r != WB_OK) return "load: " + Utf8(script.m_fault);
    ScriptValues values;
    std::wstring cause;
    r = ReadScriptValues(script, "C:\\wbagree\\", &values, &cause);
    if (r != WB_OK) return "load: " + Utf8(cause);
    std::unique_ptr<CScriptNode> descriptions(script.FindSection("ActionDescString", nullptr));
    if (!descriptions) return "no ActionDescString section";
    CActionRegistry registry;
    for (const char* name : {"Insall", "Uninstall"}) {
        std::unique_ptr<CScriptNode> list(script.FindSection("Action", name));
        if (!list) continue;
        for (CScriptNode* element = list->GetFirstChild(); element; element = list->GetNextChild()) {
            const std::string where = std::string(name) + " line " + std::to_string(element->GetLine()) + " " +
                                      element->GetName();
            std::unique_ptr<CSetupAction> action(registry.CreateAction(element));
            if (!action) return where + ": no action";
            CDualString description;
            if (action->Describe(descriptions.get(), nullptr, description) != WB_OK)
                return where + ": " + Utf8(action->m_problem);
        }
    }
    return std::string();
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
    // A source the package does not hold (the package holds each the seed names).
    {
        TiXmlDocument copy(source);
        TiXmlElement* file = copy.FirstChildElement("Config")->FirstChildElement("Action")->FirstChildElement("File");
        file->SetAttribute("Src", "$(srcroot)\\PackageFiles\\bin\\absent.txt");
        out.push_back({"a File source the package does not hold", Print(copy)});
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

// Where the check errs though the program loads and describes the script:
// each rule's error, as the check words it, and why it stays an error (the
// same list is in docs/script.md).
const struct Stricter {
    const char* error;
    const char* reason;
} kStricter[] = {
    {"ProductCode is empty",
     "the program takes it, but then finds no installed version, keeps no second setup of the product out, and "
     "$(ProductCode) below the Uninstall key names that key itself"},
    {"the script has no list to run",
     "without Insall and Uninstall the script does nothing: every install and uninstall ends 1603"},
    // The program describes these elements, but each fails every time it runs,
    // and the install or uninstall stops there (1603).
    {"is not one of the five root keys", "a registry action with another Root fails each time it runs"},
    {"is not REG_SZ, REG_DWORD or REG_BINARY", "AddRegister with another ValueType fails each time it runs"},
    {"is not pairs of hex digits", "AddRegister of REG_BINARY data that is not hex fails each time it runs"},
    {"the package holds no", "a File or RunRegFile whose source the package lacks fails each time it runs"},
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
    bool Loaded() const {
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
                o.refused[i] = ProgramRefusal(m.text, kLanguages[i]);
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

TEST(ScriptAgreement, WhatTheCheckPassesTheProgramLoadsAndDescribes) {
    std::string seed;
    ASSERT_TRUE(ReadFileBytes(BinPath(L"agreement_seed.xml"), &seed));
    ASSERT_EQ(ProgramRefusal(seed), "") << "the seed itself";
    const std::vector<Outcome>& outcomes = Outcomes();
    ASSERT_GT(outcomes.size(), 1000u);
    size_t passed = 0, refusedByBoth = 0;
    std::vector<std::string> disagreements;
    for (const Outcome& o : outcomes) {
        if (!o.errors.empty()) {
            refusedByBoth += !o.Loaded();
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

TEST(ScriptAgreement, WhatTheProgramLoadsAndDescribesTheCheckPasses) {
    const std::vector<Outcome>& outcomes = Outcomes();
    ASSERT_GT(outcomes.size(), 1000u);
    std::map<std::string, std::pair<size_t, std::string>> disagreements;  // by rule: how many, the first
    std::set<std::string> stricterSeen;
    size_t loaded = 0, disagreeing = 0;
    for (const Outcome& o : outcomes) {
        if (!o.Loaded()) continue;
        ++loaded;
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
    EXPECT_TRUE(disagreements.empty()) << disagreeing << " of " << loaded
                                       << " scripts that the program loads and describes drew a check error, by rule:\n"
                                       << Shown(shown);
    // Each stricter rule is met by some mutation: the list holds no rule the check no longer has.
    for (const Stricter& rule : kStricter)
        EXPECT_TRUE(stricterSeen.count(rule.error)) << "no mutation met the stricter rule \"" << rule.error << "\"";
    std::printf("%zu mutations the program loads and describes in the three languages\n", loaded);
}
