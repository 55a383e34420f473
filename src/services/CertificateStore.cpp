#include "CertificateStore.h"
#include "ChangeJournal.h"
#include "../support/DerReader.h"
#include "../support/Handles.h"
#include "../support/SafeString.h"
#include "../support/SystemInfo.h"
#include <wincrypt.h>
#include <shlwapi.h>
#include <memory>
#include <new>
#include <cstring>
#include <vector>

namespace {

// crypt32 is not a DLL Windows always loads from the system folder: its
// functions are taken from there at run time.
struct Crypt32 {
    decltype(&CertOpenStore) open = nullptr;
    decltype(&CertCloseStore) close = nullptr;
    decltype(&CertControlStore) control = nullptr;
    decltype(&CertCreateCertificateContext) create = nullptr;
    decltype(&CertFreeCertificateContext) free = nullptr;
    decltype(&CertAddCertificateContextToStore) add = nullptr;
    decltype(&CertEnumCertificatesInStore) enumerate = nullptr;
    decltype(&CertGetCertificateContextProperty) property = nullptr;
    decltype(&CertDeleteCertificateFromStore) remove = nullptr;
    // For the rollback journal only.
    decltype(&CertSerializeCertificateStoreElement) serialize = nullptr;
    decltype(&CertAddSerializedElementToStore) addSerialized = nullptr;
    bool Ok() const { return open && close && control && create && free && add && enumerate && property && remove; }
};

template <typename T>
void Load(T& fn, const char* name) {
    fn = reinterpret_cast<T>(reinterpret_cast<void*>(GetSystemProc(L"crypt32.dll", name)));
}

const Crypt32& Api() {
    static Crypt32 api = [] {
        Crypt32 a;
        Load(a.open, "CertOpenStore");
        Load(a.close, "CertCloseStore");
        Load(a.control, "CertControlStore");
        Load(a.create, "CertCreateCertificateContext");
        Load(a.free, "CertFreeCertificateContext");
        Load(a.add, "CertAddCertificateContextToStore");
        Load(a.enumerate, "CertEnumCertificatesInStore");
        Load(a.property, "CertGetCertificateContextProperty");
        Load(a.remove, "CertDeleteCertificateFromStore");
        Load(a.serialize, "CertSerializeCertificateStoreElement");
        Load(a.addSerialized, "CertAddSerializedElementToStore");
        return a;
    }();
    return api;
}

WBRESULT LastErrorOr(WBRESULT fallback) {
    const DWORD e = GetLastError();
    return e ? WBRESULT(e) : fallback;
}

// An open system store; changes are committed before it closes, since a
// system store may otherwise not keep them (seen under Wine).
class CStore {
public:
    explicit CStore(const wchar_t* name) {
        const wchar_t* opened = L"MY";
        DWORD location = CERT_SYSTEM_STORE_CURRENT_USER;
        if (name && *name && CompareNoCaseW(name, L"MY") != 0) {
            opened = name;
            for (const wchar_t* machine : {L"ROOT", L"TRUST", L"CA"})
                if (CompareNoCaseW(name, machine) == 0) {
                    opened = machine;
                    location = CERT_SYSTEM_STORE_LOCAL_MACHINE;
                }
        }
        if (Api().Ok()) m_store = Api().open(CERT_STORE_PROV_SYSTEM_W, 0, 0, location, opened);
    }
    ~CStore() {
        if (!m_store) return;
        Api().control(m_store, 0, CERT_STORE_CTRL_COMMIT, nullptr);
        Api().close(m_store, CERT_CLOSE_STORE_FORCE_FLAG);
    }
    CStore(const CStore&) = delete;
    CStore& operator=(const CStore&) = delete;
    HCERTSTORE Get() const { return m_store; }
private:
    HCERTSTORE m_store = nullptr;
};

struct CertContextDeleter {
    void operator()(const CERT_CONTEXT* c) const { if (c) Api().free(c); }
};
typedef std::unique_ptr<const CERT_CONTEXT, CertContextDeleter> CCertContext;

// Whether one certificate passes every filter of the delete.
bool Matches(const CERT_CONTEXT* cert, DWORD algorithmMask, DWORD specMask, const wchar_t* provider,
             const wchar_t* container) {
    DWORD size = 0;
    // Without key-provider information no private key is linked: never deleted.
    if (!Api().property(cert, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size) || size < sizeof(CRYPT_KEY_PROV_INFO))
        return false;
    std::vector<BYTE> buffer(size);
    if (!Api().property(cert, CERT_KEY_PROV_INFO_PROP_ID, buffer.data(), &size)) return false;
    const auto* info = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(buffer.data());
    if (provider && (!info->pwszProvName || CompareNoCaseW(info->pwszProvName, provider) != 0)) return false;
    if (container && (!info->pwszContainerName || CompareNoCaseW(info->pwszContainerName, container) != 0))
        return false;
    if (info->dwKeySpec == AT_KEYEXCHANGE && !(specMask & CERT_MASK_KEYEXCHANGE)) return false;
    if (info->dwKeySpec == AT_SIGNATURE && !(specMask & CERT_MASK_SIGNATURE)) return false;
    std::unique_ptr<CertificateParts> parts(new (std::nothrow) CertificateParts);
    uint32_t type = DER_ALG_RSA;  // a certificate the reader cannot split counts as RSA
    if (parts && SplitCertificate(cert->pbCertEncoded, cert->cbCertEncoded, parts.get()) == WB_OK)
        type = parts->publicKey.type;
    if (type == DER_ALG_RSA) return (algorithmMask & CERT_MASK_RSA) != 0;
    if (type == DER_ALG_SM2) return (algorithmMask & CERT_MASK_SM2) != 0;
    return true;
}

// Before a certificate leaves a store in a run that can be rolled back: the
// certificate with its properties (the link to its key), to be put back.
WBRESULT JournalRemoval(const wchar_t* storeName, const CERT_CONTEXT* cert) {
    IChangeJournal* journal = ChangeJournal();
    if (!journal) return WB_OK;
    if (!Api().serialize) return ERROR_PROC_NOT_FOUND;
    DWORD size = 0;
    if (!Api().serialize(cert, 0, nullptr, &size)) return LastErrorOr(ERR_GENERAL_FAILURE);
    std::string element(size, '\0');
    if (!Api().serialize(cert, 0, reinterpret_cast<BYTE*>(&element[0]), &size)) return LastErrorOr(ERR_GENERAL_FAILURE);
    element.resize(size);
    return journal->NoteCertificateRemoved(storeName ? storeName : L"", element);
}

bool SameEncoding(const CERT_CONTEXT* a, const BYTE* data, DWORD size) {
    return a->cbCertEncoded == size && memcmp(a->pbCertEncoded, data, size) == 0;
}

}  // namespace

namespace {

// The bytes of a certificate file, at most what a certificate can hold.
WBRESULT ReadCertificateFile(const wchar_t* path, std::vector<BYTE>* bytes) {
    if (!path || !*path) return ERR_INVALID_PARAMETER;
    if (!PathFileExistsW(path)) return ERROR_FILE_NOT_FOUND;
    CFileHandle file(CreateFileW(path, GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return LastErrorOr(ERR_OPEN_FAILED);
    const DWORD size = GetFileSize(file.Get(), nullptr);
    if (size == INVALID_FILE_SIZE || size == 0 || size > kMaxCertificateFile) return ERR_INVALID_DATA;
    bytes->assign(size_t(size), 0);
    DWORD read = 0;
    if (!ReadFile(file.Get(), bytes->data(), size, &read, nullptr) || read != size) return LastErrorOr(ERR_INVALID_DATA);
    return WB_OK;
}

}  // namespace

WBRESULT AddCertificateFile(const wchar_t* path, const wchar_t* storeName) {
    std::vector<BYTE> bytes;
    const WBRESULT r = ReadCertificateFile(path, &bytes);
    if (r != WB_OK) return r;
    return AddCertificateToStore(bytes.data(), DWORD(bytes.size()), storeName);
}

WBRESULT DeleteCertificateFile(const wchar_t* path, const wchar_t* storeName) {
    std::vector<BYTE> bytes;
    const WBRESULT r = ReadCertificateFile(path, &bytes);
    if (r != WB_OK) return r;
    return DeleteCertificateBytes(bytes.data(), DWORD(bytes.size()), storeName);
}

WBRESULT DeleteCertificateBytes(const BYTE* data, DWORD size, const wchar_t* storeName) {
    CWow64RedirectionOn redirection;  // crypt32 loads its store providers
    if (!Api().Ok()) return ERROR_PROC_NOT_FOUND;
    CCertContext wanted(Api().create(X509_ASN_ENCODING, data, size));
    if (!wanted) return LastErrorOr(ERR_INVALID_DATA);
    CStore store(storeName);
    if (!store.Get()) return LastErrorOr(ERR_OPEN_FAILED);
    // Every copy equal to the file goes; one the store refuses to delete is the action's failure.
    const CERT_CONTEXT* cert = nullptr;
    while ((cert = Api().enumerate(store.Get(), cert)) != nullptr) {
        if (!SameEncoding(cert, wanted->pbCertEncoded, wanted->cbCertEncoded)) continue;
        const WBRESULT journaled = JournalRemoval(storeName, cert);
        if (journaled != WB_OK) {
            Api().free(cert);
            return journaled;
        }
        // Deleting frees the context, whatever the outcome, and ends this walk.
        if (!Api().remove(cert)) return LastErrorOr(ERR_GENERAL_FAILURE);
        cert = nullptr;
    }
    return WB_OK;
}

WBRESULT AddCertificateToStore(const BYTE* data, DWORD size, const wchar_t* storeName) {
    if (!data || !size) return ERR_INVALID_PARAMETER;
    CWow64RedirectionOn redirection;  // crypt32 loads its store providers
    if (!Api().Ok()) return ERROR_PROC_NOT_FOUND;
    CStore store(storeName);
    if (!store.Get()) return LastErrorOr(ERR_OPEN_FAILED);
    CCertContext cert(Api().create(X509_ASN_ENCODING, data, size));
    if (!cert) return LastErrorOr(ERR_INVALID_DATA);
    if (IChangeJournal* journal = ChangeJournal()) {
        // A certificate the store lacks is new; one already there is replaced,
        // and put back with its own properties (its key link) on undo.
        bool present = false;
        WBRESULT r = WB_OK;
        for (const CERT_CONTEXT* c = nullptr; !present && (c = Api().enumerate(store.Get(), c)) != nullptr;)
            if (SameEncoding(c, data, size)) {
                present = true;
                r = JournalRemoval(storeName, c);
                Api().free(c);
            }
        if (!present)
            r = journal->NoteCertificateAdded(storeName ? storeName : L"", std::string(reinterpret_cast<const char*>(data), size));
        if (r != WB_OK) return r;
    }
    if (!Api().add(store.Get(), cert.get(), CERT_STORE_ADD_REPLACE_EXISTING, nullptr))
        return LastErrorOr(ERR_GENERAL_FAILURE);
    return WB_OK;
}

WBRESULT DeleteCertificatesFromStore(DWORD keyAlgorithmMask, DWORD keySpecMask, const wchar_t* provider,
                                     const wchar_t* container, const wchar_t* storeName) {
    CWow64RedirectionOn redirection;  // crypt32 loads its store providers
    if (!Api().Ok()) return ERROR_PROC_NOT_FOUND;
    CStore store(storeName);
    if (!store.Get()) return LastErrorOr(ERR_OPEN_FAILED);
    // A certificate the store refuses to delete is remembered and passed over,
    // so the walk, which starts again after every deletion, always ends.
    std::vector<std::vector<BYTE>> kept;
    auto refused = [&](const CERT_CONTEXT* c) {
        for (const auto& k : kept)
            if (k.size() == c->cbCertEncoded && memcmp(k.data(), c->pbCertEncoded, k.size()) == 0) return true;
        return false;
    };
    WBRESULT firstError = WB_OK;
    const CERT_CONTEXT* cert = nullptr;
    while ((cert = Api().enumerate(store.Get(), cert)) != nullptr) {
        if (refused(cert) || !Matches(cert, keyAlgorithmMask, keySpecMask, provider, container)) continue;
        std::vector<BYTE> encoded(cert->pbCertEncoded, cert->pbCertEncoded + cert->cbCertEncoded);
        const WBRESULT journaled = JournalRemoval(storeName, cert);
        if (journaled != WB_OK) {
            Api().free(cert);
            return journaled;
        }
        // Deleting frees the context, whatever the outcome, and ends this walk.
        if (!Api().remove(cert)) {
            if (firstError == WB_OK) firstError = LastErrorOr(ERR_GENERAL_FAILURE);
            kept.push_back(std::move(encoded));
        }
        cert = nullptr;
    }
    // The others are removed all the same; a refusal is still the action's failure.
    return firstError;
}

WBRESULT AddSerializedCertificate(const std::string& element, const wchar_t* storeName) {
    CWow64RedirectionOn redirection;  // crypt32 loads its store providers
    if (!Api().Ok() || !Api().addSerialized) return ERROR_PROC_NOT_FOUND;
    CStore store(storeName);
    if (!store.Get()) return LastErrorOr(ERR_OPEN_FAILED);
    if (!Api().addSerialized(store.Get(), reinterpret_cast<const BYTE*>(element.data()), DWORD(element.size()),
                             CERT_STORE_ADD_REPLACE_EXISTING, 0, CERT_STORE_CERTIFICATE_CONTEXT_FLAG, nullptr, nullptr))
        return LastErrorOr(ERR_GENERAL_FAILURE);
    return WB_OK;
}
