#include "ActionFixture.h"
#include "MachineSnapshot.h"
#include <wincrypt.h>
#include <set>
#include "actions/CertificateActions.h"
#include "services/CertificateStore.h"
#include "support/SystemInfo.h"

using namespace wbtest;

namespace {

typedef std::vector<BYTE> Bytes;

Bytes CertBytes(const wchar_t* file) {
    std::string b;
    ReadFileBytes(BinDir() + L"\\certs\\" + file, &b);
    return Bytes(b.begin(), b.end());
}

HCERTSTORE OpenStore(DWORD location, const wchar_t* name, DWORD flags = 0) {
    return CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, location | flags, name);
}

void CloseStore(HCERTSTORE store) {
    CertControlStore(store, 0, CERT_STORE_CTRL_COMMIT, nullptr);
    CertCloseStore(store, CERT_CLOSE_STORE_FORCE_FLAG);
}

// How often a certificate with these bytes is in a store.
int CountIn(DWORD location, const wchar_t* name, const Bytes& der) {
    HCERTSTORE store = OpenStore(location, name, CERT_STORE_OPEN_EXISTING_FLAG | CERT_STORE_READONLY_FLAG);
    if (!store) return 0;
    int n = 0;
    for (PCCERT_CONTEXT c = nullptr; (c = CertEnumCertificatesInStore(store, c)) != nullptr;)
        if (c->cbCertEncoded == der.size() && memcmp(c->pbCertEncoded, der.data(), der.size()) == 0) ++n;
    CertCloseStore(store, 0);
    return n;
}

void RemoveFrom(DWORD location, const wchar_t* name, const Bytes& der) {
    RemoveCertificate(location, name, der.data(), der.size());
}

struct Seed {
    const wchar_t* file;
    const wchar_t* provider;  // null: no key-provider information
    const wchar_t* container;
    DWORD keySpec;
};

// The seeded store: RSA, SM2 and P-256 certificates of two providers, with
// both key specs and another one, an RSA certificate the reader cannot split
// (version 1), and two certificates without a private-key link.
const Seed kSeeds[] = {
    {L"rsa1024.der", L"Vendor CSP", L"C1", AT_KEYEXCHANGE},  // A
    {L"rsa2048.der", L"Vendor CSP", L"C2", AT_SIGNATURE},    // B
    {L"sm2.der", L"Vendor CSP", L"C1", AT_SIGNATURE},        // C
    {L"sm2b.der", L"Other CSP", L"C3", AT_KEYEXCHANGE},      // D
    {L"p256.der", L"Vendor CSP", L"C4", AT_SIGNATURE},       // E
    {L"rsa3072.der", L"Other CSP", L"C5", 3},                // F
    {L"rsa2048b.der", nullptr, nullptr, 0},                  // G
    {L"p256b.der", nullptr, nullptr, 0},                     // H
    {L"v1.der", L"Vendor CSP", L"C6", AT_KEYEXCHANGE},       // I
};

class CertificateStore : public ActionFixture {
protected:
    void SetUp() override {
        store = UniqueName(L"WbTestStore_");
    }
    void TearDown() override {
        HCERTSTORE gone = OpenStore(CERT_SYSTEM_STORE_CURRENT_USER, store.c_str(), CERT_STORE_DELETE_FLAG);
        (void)gone;  // with the delete flag nothing is opened
        // Wine keeps the emptied keys of a deleted store (in both hives): the test's own store goes whole.
        const std::wstring key = L"Software\\Microsoft\\SystemCertificates\\" + store;
        RegDeleteTreeW(HKEY_CURRENT_USER, key.c_str());
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, key.c_str());
    }
    bool SeedStore() {
        HCERTSTORE s = OpenStore(CERT_SYSTEM_STORE_CURRENT_USER, store.c_str());
        if (!s) return false;
        bool ok = true;
        for (const Seed& seed : kSeeds) {
            const Bytes der = CertBytes(seed.file);
            PCCERT_CONTEXT added = nullptr;
            ok = ok && CertAddEncodedCertificateToStore(s, X509_ASN_ENCODING, der.data(), DWORD(der.size()),
                                                        CERT_STORE_ADD_REPLACE_EXISTING, &added);
            if (added && seed.provider) {
                CRYPT_KEY_PROV_INFO info = {};
                info.pwszContainerName = const_cast<wchar_t*>(seed.container);
                info.pwszProvName = const_cast<wchar_t*>(seed.provider);
                info.dwProvType = PROV_RSA_FULL;
                info.dwKeySpec = seed.keySpec;
                ok = ok && CertSetCertificateContextProperty(added, CERT_KEY_PROV_INFO_PROP_ID, 0, &info);
            }
            if (added) CertFreeCertificateContext(added);
        }
        CloseStore(s);
        return ok;
    }
    // Which seeds are still in the store, as their letters A..I.
    std::string Remaining() {
        std::string letters;
        for (size_t i = 0; i < sizeof kSeeds / sizeof kSeeds[0]; ++i)
            if (CountIn(CERT_SYSTEM_STORE_CURRENT_USER, store.c_str(), CertBytes(kSeeds[i].file)) == 1)
                letters += char('A' + i);
        return letters;
    }
    std::wstring store;
};

}  // namespace

TEST_F(CertificateStore, EachFilterRemovesExactlyItsShare) {
    const struct { const char* attributes; const char* remaining; } cases[] = {
        {"CertType=\"RSA,SM2\" KeySpec=\"KEYEXCHANGE|SIGNATURE\"", "GH"},
        {"CertType=\"SM2\" KeySpec=\"KEYEXCHANGE|SIGNATURE\" CspName=\"Vendor CSP\"", "ABDFGHI"},
        {"CertType=\"RSA\" KeySpec=\"SIGNATURE\" CspName=\"vendor csp\"", "ACDFGHI"},
        {"CertType=\"RSA\" KeySpec=\"KEYEXCHANGE\" CntName=\"C1\"", "BCDEFGHI"},
        {"CertType=\"rsa\" KeySpec=\"KEYEXCHANGE|SIGNATURE\"", "ABCDFGHI"},
        {"CertType=\"SM2\" KeySpec=\"KEYEXCHANGE\"", "ABCEFGHI"},
        {"CertType=\"RSA\" KeySpec=\"KEYEXCHANGE\" CspName=\"Other CSP\"", "ABCDEGHI"},
        {"CertType=\"RSA\" KeySpec=\"KEYEXCHANGE\" CntName=\"C6\"", "ABCDEFGH"},
        {"CertType=\"RSA\" KeySpec=\"KEYEXCHANGE\" CspName=\"Nobody\"", "ABCDEFGHI"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(SeedStore());
        ASSERT_EQ(Remaining(), "ABCDEFGHI");
        std::wstring text;
        EXPECT_EQ(RunElement(std::string("<UnRegCert") + Attr("StoreName", store) + " " + c.attributes + "/>", &text),
                  WB_OK)
            << c.attributes;
        EXPECT_EQ(Remaining(), c.remaining) << c.attributes;
        TearDown();
    }
    // A Src beside CertType changes nothing: removed by type, never only the file's certificate.
    ASSERT_TRUE(SeedStore());
    EXPECT_EQ(RunElement("<UnRegCert" + Attr("StoreName", store) + " CertType=\"RSA,SM2\" KeySpec=\"KEYEXCHANGE|SIGNATURE\"" +
                         Attr("Src", BinDir() + L"\\certs\\rsa2048b.der") + "/>"),
              WB_OK);
    EXPECT_EQ(Remaining(), "GH");
}

TEST_F(CertificateStore, RegCertFileIntoTheNamedStores) {
    const Bytes der = CertBytes(L"rsa2048b.der");
    const std::wstring file = BinDir() + L"\\certs\\rsa2048b.der";
    std::wstring text;
    // No StoreName: the current user's MY store, named in the description; twice leaves one copy.
    for (int run = 0; run < 2; ++run) ASSERT_EQ(RunElement("<RegCertFile" + Attr("Src", file) + "/>", &text), WB_OK);
    EXPECT_EQ(text, L"Add " + file + L" to MY");
    EXPECT_EQ(CountIn(CERT_SYSTEM_STORE_CURRENT_USER, L"MY", der), 1);
    RemoveFrom(CERT_SYSTEM_STORE_CURRENT_USER, L"MY", der);
    EXPECT_EQ(CountIn(CERT_SYSTEM_STORE_CURRENT_USER, L"MY", der), 0);
    // "root" in any case is the local machine's ROOT store.
    ASSERT_EQ(RunElement("<RegCertFile" + Attr("Src", file) + " StoreName=\"root\"/>"), WB_OK);
    EXPECT_EQ(CountIn(CERT_SYSTEM_STORE_LOCAL_MACHINE, L"ROOT", der), 1);
    RemoveFrom(CERT_SYSTEM_STORE_LOCAL_MACHINE, L"ROOT", der);
    // Any other name is a current-user store of that name, made when needed.
    ASSERT_EQ(RunElement("<RegCertFile" + Attr("Src", file) + Attr("StoreName", store) + "/>"), WB_OK);
    EXPECT_EQ(CountIn(CERT_SYSTEM_STORE_CURRENT_USER, store.c_str(), der), 1);
}

// What RegCertFile adds, UnRegCert with the same file and store removes,
// a root certificate included, in whatever view the registry holds it.
TEST_F(CertificateStore, UnRegCertWithSrcRemovesWhatRegCertFileAdded) {
    const Bytes der = CertBytes(L"rsa2048b.der");
    const std::wstring file = BinDir() + L"\\certs\\rsa2048b.der";  // seed G
    ASSERT_TRUE(SeedStore());
    for (const std::wstring& name : {store, std::wstring(L"ROOT")}) {
        const std::string storeAttr = Attr("StoreName", name);
        ASSERT_EQ(RunElement("<RegCertFile" + Attr("Src", file) + storeAttr + "/>"), WB_OK);
        std::wstring text;
        ASSERT_EQ(RunElement("<UnRegCert" + Attr("Src", file) + storeAttr + "/>", &text), WB_OK);
        EXPECT_EQ(text, L"Clean " + name + L" of " + file);
        const DWORD location = name == L"ROOT" ? CERT_SYSTEM_STORE_LOCAL_MACHINE : CERT_SYSTEM_STORE_CURRENT_USER;
        EXPECT_EQ(CountIn(location, name.c_str(), der), 0) << std::string(name.begin(), name.end());
        // Nothing left to remove is success too.
        EXPECT_EQ(RunElement("<UnRegCert" + Attr("Src", file) + storeAttr + "/>"), WB_OK);
    }
    EXPECT_EQ(Remaining(), "ABCDEFHI") << "only the certificate equal to the file goes";
    EXPECT_EQ(RunElement("<UnRegCert" + Attr("Src", dir / L"missing.cer") + " StoreName=\"MY\"/>"),
              DWORD(ERROR_FILE_NOT_FOUND));
}

TEST_F(CertificateStore, RegCertFileFailures) {
    const std::wstring pem = BinDir() + L"\\certs\\rsa2048.pem";
    std::string text;
    ASSERT_TRUE(ReadFileBytes(pem, &text));
    SetLastError(0);
    EXPECT_EQ(CertCreateCertificateContext(X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(text.data()),
                                           DWORD(text.size())),
              nullptr);
    const DWORD decoderError = GetLastError();
    ASSERT_NE(decoderError, 0u);
    EXPECT_EQ(RunElement("<RegCertFile" + Attr("Src", pem) + Attr("StoreName", store) + "/>"), decoderError)
        << "only binary DER: the decoder's own error";
    EXPECT_EQ(RunElement("<RegCertFile" + Attr("Src", BinDir() + L"\\certs\\empty.cer") + "/>"), ERR_INVALID_DATA);
    EXPECT_EQ(RunElement("<RegCertFile" + Attr("Src", dir / L"missing.cer") + "/>"), DWORD(ERROR_FILE_NOT_FOUND));
    // A file another process holds open: the sharing violation of opening it.
    const std::wstring held = dir / L"held.cer";
    ASSERT_TRUE(CopyFileW((BinDir() + L"\\certs\\rsa1024.der").c_str(), held.c_str(), FALSE));
    {
        FileHolder holder;
        ASSERT_TRUE(holder.Hold(held));
        EXPECT_EQ(RunElement("<RegCertFile" + Attr("Src", held) + Attr("StoreName", store) + "/>"),
                  DWORD(ERROR_SHARING_VIOLATION));
    }
    const struct { const char* element; WBRESULT expected; } parse[] = {
        {"<RegCertFile/>", ERR_XML_ATTRIBUTE_NOT_FOUND},
        {"<RegCertFile Src=\"\"/>", ERR_INVALID_PARAMETER},
        {"<RegCertFile Src=\"a.cer\" StoreName=\"\"/>", ERR_INVALID_PARAMETER},
        {"<UnRegCert CertType=\"RSA\" KeySpec=\"SIGNATURE\"/>", ERR_XML_ATTRIBUTE_NOT_FOUND},
        {"<UnRegCert StoreName=\"MY\" KeySpec=\"SIGNATURE\"/>", ERR_XML_ATTRIBUTE_NOT_FOUND},
        {"<UnRegCert StoreName=\"MY\" CertType=\"RSA\"/>", ERR_XML_ATTRIBUTE_NOT_FOUND},
        {"<UnRegCert StoreName=\"MY\" CertType=\"\" KeySpec=\"SIGNATURE\"/>", ERR_INVALID_PARAMETER},
        {"<UnRegCert StoreName=\"MY\" Src=\"\"/>", ERR_XML_ATTRIBUTE_NOT_FOUND},
        // With CertType the element removes by type: a Src beside it is not a way around KeySpec.
        {"<UnRegCert StoreName=\"MY\" CertType=\"RSA\" Src=\"a.cer\"/>", ERR_XML_ATTRIBUTE_NOT_FOUND},
    };
    for (const auto& c : parse) EXPECT_EQ(RunElement(c.element), c.expected) << c.element;
}

TEST(CertificateMasks, SubstringsCaseIncluded) {
    EXPECT_EQ(CUnRegCertAction::TypeMask(L"RSA,SM2"), 3u);
    EXPECT_EQ(CUnRegCertAction::TypeMask(L"rsa"), 0u);
    EXPECT_EQ(CUnRegCertAction::TypeMask(L"SM2"), 2u);
    EXPECT_EQ(CUnRegCertAction::SpecMask(L"KEYEXCHANGE|SIGNATURE"), 3u);
    EXPECT_EQ(CUnRegCertAction::SpecMask(L"AT_SIGNATURE"), 2u);
    EXPECT_EQ(CUnRegCertAction::SpecMask(L"signature"), 0u);
}
