#pragma once
#include <windows.h>
#include "../support/ResultCodes.h"
#include <string>

// Which certificates DeleteCertificatesFromStore may take: by public-key
// algorithm (RSA, SM2) and by the usage of the linked key (exchange, signature).
constexpr DWORD CERT_MASK_RSA = 1, CERT_MASK_SM2 = 2, CERT_MASK_KEYEXCHANGE = 1, CERT_MASK_SIGNATURE = 2;

// Adds the DER certificate in a file to a system store ("MY" when the name is empty).
WBRESULT AddCertificateFile(const wchar_t* path, const wchar_t* storeName);
WBRESULT AddCertificateToStore(const BYTE* data, DWORD size, const wchar_t* storeName);
// Deletes every certificate of a store equal to the DER certificate in a file;
// none there is success, a deletion the store refuses is not.
WBRESULT DeleteCertificateFile(const wchar_t* path, const wchar_t* storeName);
// The largest certificate file read: far above any real certificate.
constexpr DWORD kMaxCertificateFile = 1u << 20;
// Deletes every certificate linked to a private key that passes the filters;
// a null provider or container matches any. A deletion the store refuses
// fails the call, after the other matches are deleted.
WBRESULT DeleteCertificatesFromStore(DWORD keyAlgorithmMask, DWORD keySpecMask, const wchar_t* provider,
                                     const wchar_t* container, const wchar_t* storeName);
// Deletes every certificate of a store equal to these DER bytes (as DeleteCertificateFile).
WBRESULT DeleteCertificateBytes(const BYTE* data, DWORD size, const wchar_t* storeName);
// Puts back a certificate serialized with its properties (what a rollback keeps).
WBRESULT AddSerializedCertificate(const std::string& element, const wchar_t* storeName);
