#pragma once
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include "TestUtil.h"
#include "script/ActionRegistry.h"
#include "script/SetupScript.h"

namespace wbtest {

// name="value" with the value escaped for XML.
std::string Attr(const char* name, const std::wstring& value);
std::string Narrow(const std::wstring& w);

// A script whose install list holds the elements under test, with a
// description for every action; actions are made by the program's registry
// and described and executed as a run does.
class ActionFixture : public ::testing::Test {
protected:
    WBRESULT Load(const std::string& elements);
    std::unique_ptr<CSetupAction> Next();
    WBRESULT DescribeAndExecute(CSetupAction* action, std::wstring* description = nullptr);
    // Load, then describe and execute the first element.
    WBRESULT RunElement(const std::string& element, std::wstring* description = nullptr);

    TempDir dir;
    CSetupScript script;
    CActionRegistry registry;
    std::unique_ptr<CScriptNode> descriptions, list;

private:
    size_t m_next = 0;
};

}  // namespace wbtest
