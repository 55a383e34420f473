// `wbpack check` and the program agree: every script that the check passes
// without an error, the program loads, and it describes every element of its
// install and uninstall lists. The scripts are mutations of the sample
// product's script, one change each; both sides read the same bytes here,
// the check with its own code and the program with its own.
#include <gtest/gtest.h>
#include <windows.h>
#include <functional>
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
// every element of both lists, else why not.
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
        if (!list) return std::string("no list ") + name;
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

}  // namespace

TEST(ScriptAgreement, WhatTheCheckPassesTheProgramLoadsAndDescribes) {
    std::string seed;
    ASSERT_TRUE(ReadFileBytes(BinPath(L"agreement_seed.xml"), &seed));
    ASSERT_EQ(ProgramRefusal(seed), "") << "the seed itself";
    const std::vector<Mutation> mutations = Mutations(seed);
    ASSERT_GT(mutations.size(), 1000u);
    size_t passed = 0, refusedByBoth = 0;
    std::vector<std::string> disagreements;
    for (const Mutation& m : mutations) {
        wbcheck::Input input;
        input.script = m.text;
        const auto diagnostics = wbcheck::CheckScript(input);
        const std::string refusal = ProgramRefusal(m.text);
        if (wbcheck::HasErrors(diagnostics)) {
            refusedByBoth += !refusal.empty();
            continue;
        }
        ++passed;
        // On Windows in English, Simplified and Traditional Chinese.
        for (int language : {1, 0, 2}) {
            const std::string refused = language == 1 ? refusal : ProgramRefusal(m.text, language);
            if (refused.empty()) continue;
            disagreements.push_back(m.what + "\n    the program (language " + std::to_string(language) + "): " + refused);
            break;
        }
    }
    std::string shown;
    for (size_t i = 0; i < disagreements.size() && i < 40; ++i) shown += disagreements[i] + "\n";
    EXPECT_TRUE(disagreements.empty()) << disagreements.size() << " of " << mutations.size()
                                       << " scripts passed the check and were refused by the program:\n"
                                       << shown;
    std::printf("%zu mutations: %zu passed the check, %zu refused by both\n", mutations.size(), passed, refusedByBoth);
}
