/*
 * Declares two actions that share the reading and describing of Url through a common base class
 * and differ only in Run, which adds or removes the site.
 */
#pragma once
#include "../script/SetupAction.h"

// AddTrustedSite and DelTrustedSite: the site pattern Url in the Trusted sites zone.
class CTrustedSiteAction : public CSetupAction {
public:
    using CSetupAction::CSetupAction;
    CDualString m_strUrl;

protected:
    // The result is passed on unchanged, so a Url that cannot be read fails the action's reading.
    WBRESULT ReadAttributes() override { return ReadRequired("Url", m_strUrl); }
    Placeholders GetPlaceholders() const override { return {{L"$[url]", m_strUrl}}; }
};

class CAddTrustedSiteAction : public CTrustedSiteAction {
public:
    using CTrustedSiteAction::CTrustedSiteAction;

protected:
    WBRESULT Run(CSetupContext* context) override;
};

class CDelTrustedSiteAction : public CTrustedSiteAction {
public:
    using CTrustedSiteAction::CTrustedSiteAction;

protected:
    WBRESULT Run(CSetupContext* context) override;
};
