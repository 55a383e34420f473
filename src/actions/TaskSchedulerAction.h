#pragma once
#include "../script/SetupAction.h"

// SetAppTaskScheduler: creates, deletes, runs or ends one named scheduled task.
class CSetAppTaskSchedulerAction : public CSetupAction {
public:
    using CSetupAction::CSetupAction;
    CDualString m_strName, m_strAppPath, m_strType, m_strParam, m_strDescription;
    int m_nInterval = 0;

    // "Create", "Delete", "Run", "End" (exact); anything else creates.
    static int OperationFor(const wchar_t* type);

protected:
    WBRESULT ReadAttributes() override;
    Placeholders GetPlaceholders() const override { return {{L"$[name]", m_strName}, {L"$[type]", m_strType}}; }
    void AppendExtraDescription(CDualString& text) const override;
    WBRESULT Run(CSetupContext* context) override;

private:
    bool IsCreate() const;
};
