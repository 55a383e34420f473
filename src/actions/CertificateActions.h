#pragma once
#include "../script/SetupAction.h"

// RegCertFile: adds the DER certificate in Src to the store StoreName ("MY" by default).
class CRegCertFileAction : public CSetupAction {
public:
    using CSetupAction::CSetupAction;
    CDualString m_strSrc, m_strStoreName;

protected:
    WBRESULT ReadAttributes() override;
    Placeholders GetPlaceholders() const override { return {{L"$[src]", m_strSrc}, {L"$[store]", m_strStoreName}}; }
    WBRESULT Run(CSetupContext* context) override;
};

// UnRegCert: removes the certificates of a store whose private key lives with
// a provider and container, filtered by key algorithm and key usage; or, with
// Src, the certificate equal to that DER file (what RegCertFile added).
class CUnRegCertAction : public CSetupAction {
public:
    using CSetupAction::CSetupAction;
    CDualString m_strStoreName, m_strCertType, m_strKeySpec, m_strCspName, m_strCntName, m_strSrc;

    // "RSA" gives 1 and "SM2" 2; "KEYEXCHANGE" 1 and "SIGNATURE" 2 (case-sensitive, anywhere in the text).
    static DWORD TypeMask(const wchar_t* certType);
    static DWORD SpecMask(const wchar_t* keySpec);

protected:
    WBRESULT ReadAttributes() override;
    Placeholders GetPlaceholders() const override {
        return {{L"$[store]", m_strStoreName}, {L"$[src]", m_strSrc.IsEmpty() ? m_strCertType : m_strSrc}};
    }
    WBRESULT Run(CSetupContext* context) override;
};
