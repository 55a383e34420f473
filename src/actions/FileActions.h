/*
 * Declares three script actions that work on a source path, built on CRedirectedAction so that
 * System32 in a path names the native folder while they exist. Each one hands over its marks, such
 * as $[src], with the texts that belong in the description.
 */
#pragma once
#include "RedirectedAction.h"

class CFileAction : public CRedirectedAction {
public:
    using CRedirectedAction::CRedirectedAction;
    CDualString m_strSrc, m_strDest, m_strOs;
    int m_bRegister = 0, m_bCmpVer = 0;

protected:
    WBRESULT ReadAttributes() override;
    /* The texts come from the members, so ReadAttributes has to fill these before a description is
       made. */
    Placeholders GetPlaceholders() const override { return {{L"$[src]", m_strSrc}, {L"$[dest]", m_strDest}}; }
    void AppendExtraDescription(CDualString& text) const override;
    WBRESULT Run(CSetupContext* context) override;
};

class CDelFileAction : public CRedirectedAction {
public:
    using CRedirectedAction::CRedirectedAction;
    CDualString m_strSrc, m_strOs;
    int m_bUnregister = 0;

protected:
    WBRESULT ReadAttributes() override;
    Placeholders GetPlaceholders() const override { return {{L"$[src]", m_strSrc}}; }
    void AppendExtraDescription(CDualString& text) const override;
    WBRESULT Run(CSetupContext* context) override;
};

class CDelDirAction : public CRedirectedAction {
public:
    using CRedirectedAction::CRedirectedAction;
    CDualString m_strSrc;
    /* Starts at 1, whereas the other flags here start at 0. */
    int m_bCheckIsEmpty = 1;

protected:
    WBRESULT ReadAttributes() override;
    Placeholders GetPlaceholders() const override { return {{L"$[src]", m_strSrc}}; }
    void AppendExtraDescription(CDualString& text) const override;
    WBRESULT Run(CSetupContext* context) override;
};
