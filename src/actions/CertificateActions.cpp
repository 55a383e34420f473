/*
 * Adds certificates to a store and removes them, as script actions. ReadAttributes checks the
 * element and fills the fields, and Run passes them to the certificate store services. For
 * removal, the attributes read also decide which of two ways Run takes.
 */
#include "CertificateActions.h"
#include "../services/CertificateStore.h"
#include <cwchar>

WBRESULT CRegCertFileAction::ReadAttributes() {
    const WBRESULT r = ReadRequired("Src", m_strSrc);
    if (r != WB_OK) return r;
    m_strStoreName.Reset(true);
    const WBRESULT store = m_pNode->GetAttribute("StoreName", m_strStoreName);
    // Only a missing StoreName falls back to "MY"; one that is present but empty is refused below.
    if (store == ERR_XML_ATTRIBUTE_NOT_FOUND) {
        m_strStoreName = L"MY";
        return WB_OK;
    }
    if (store != WB_OK) return store;
    if (m_strStoreName.IsEmpty()) m_problem = L"its attribute StoreName is empty";
    return m_strStoreName.IsEmpty() ? ERR_INVALID_PARAMETER : WB_OK;
}

WBRESULT CRegCertFileAction::Run(CSetupContext*) { return AddCertificateFile(m_strSrc.Wide(), m_strStoreName.Wide()); }

// The bits add up: a text naming both "RSA" and "SM2" gives 3, and one naming neither gives 0.
DWORD CUnRegCertAction::TypeMask(const wchar_t* certType) {
    return (wcsstr(certType, L"RSA") ? CERT_MASK_RSA : 0) | (wcsstr(certType, L"SM2") ? CERT_MASK_SM2 : 0);
}

DWORD CUnRegCertAction::SpecMask(const wchar_t* keySpec) {
    return (wcsstr(keySpec, L"KEYEXCHANGE") ? CERT_MASK_KEYEXCHANGE : 0) |
           (wcsstr(keySpec, L"SIGNATURE") ? CERT_MASK_SIGNATURE : 0);
}

WBRESULT CUnRegCertAction::ReadAttributes() {
    WBRESULT r = ReadRequired("StoreName", m_strStoreName);
    if (r != WB_OK) return r;
    // Without CertType it removes the certificate of a file; with it, the
    // key-linked ones, whatever else the element carries.
    if (!m_pNode->GetAttributeOr("CertType", nullptr)) {
        // An empty Src falls through to the CertType check, which reports what is missing.
        ReadOptional("Src", m_strSrc);
        if (!m_strSrc.IsEmpty()) return WB_OK;
    }
    r = ReadRequired("CertType", m_strCertType);
    if (r == WB_OK) r = ReadRequired("KeySpec", m_strKeySpec);
    if (r != WB_OK) return r;
    ReadOptional("CspName", m_strCspName);
    ReadOptional("CntName", m_strCntName);
    return WB_OK;
}

// Src is read only when CertType is absent, so a filled m_strSrc is enough to choose removal by
// file.
WBRESULT CUnRegCertAction::Run(CSetupContext*) {
    if (!m_strSrc.IsEmpty()) return DeleteCertificateFile(m_strSrc.Wide(), m_strStoreName.Wide());
    return DeleteCertificatesFromStore(TypeMask(m_strCertType.Wide()), SpecMask(m_strKeySpec.Wide()),
                                       m_strCspName.IsEmpty() ? nullptr : m_strCspName.Wide(),
                                       m_strCntName.IsEmpty() ? nullptr : m_strCntName.Wide(), m_strStoreName.Wide());
}
