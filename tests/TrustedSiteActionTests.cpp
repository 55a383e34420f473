/*
 * Runs the AddTrustedSite and DelTrustedSite elements and checks their effect on the current
 * user's real zone settings, both by asking the system which zone a URL falls in and by reading
 * the mapping from the registry. The fixture gives each of its tests a random domain and saves the
 * zone's flags, then removes the mappings and writes the flags back. The last test needs no
 * fixture: it checks from a table how a site pattern is split into domain, sub key and scheme.
 */
#include "ActionFixture.h"
#include "services/ComIds.h"
#include <urlmon.h>
#include "services/ShellServices.h"
#include "support/ComPtr.h"
#include "support/SystemInfo.h"

using namespace wbtest;

namespace {


// The zone the system itself gives a URL.
DWORD ZoneOf(const std::wstring& url) {
    // Declared before the interface pointer, so it is destroyed after it: locals go in reverse
    // order.
    CComInit com;
    CComPtr<IInternetSecurityManager> security;
    if (FAILED(CoCreateInstance(kClsidSecurityManager, nullptr, CLSCTX_INPROC_SERVER, IID_IInternetSecurityManager,
                                security.OutVoid())))
        return DWORD(-1);
    // Keeps this value if the call below writes no zone, so a failed lookup cannot pass for zone
    // 2.
    DWORD zone = DWORD(-1);
    security->MapUrlToZone(url.c_str(), &zone, 0);
    return zone;
}

// Returns the flags as they were before the call. With a null `replace` it only reads.
DWORD TrustedZoneFlags(const DWORD* replace = nullptr) {
    CComInit com;
    CComPtr<IInternetZoneManager> zones;
    if (FAILED(CoCreateInstance(kClsidZoneManager, nullptr, CLSCTX_INPROC_SERVER, IID_IInternetZoneManager,
                                zones.OutVoid())))
        return 0;
    ZONEATTRIBUTES attributes;
    memset(&attributes, 0, sizeof attributes);
    attributes.cbSize = sizeof attributes;
    // The whole structure is read first and written back with only dwFlags changed, so the zone's
    // other attributes keep their values.
    zones->GetZoneAttributes(2, &attributes);
    const DWORD before = attributes.dwFlags;
    if (replace) {
        attributes.dwFlags = *replace;
        zones->SetZoneAttributes(2, &attributes);
    }
    return before;
}

// The zone of a scheme on a domain's key, where Windows keeps the mapping; 0 when none.
DWORD MappedZone(const std::wstring& domain, const wchar_t* scheme) {
    CRegKey key;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, (std::wstring(kZoneMapDomainsKey) + L"\\" + domain).c_str(), 0, KEY_READ,
                      key.Out()) != ERROR_SUCCESS)
        return 0;
    DWORD zone = 0, size = sizeof zone;
    // The value is named after the scheme and holds the zone number. `size` limits the read to
    // four bytes; longer data fails the query and gives 0.
    return RegQueryValueExW(key.Get(), scheme, nullptr, nullptr, reinterpret_cast<BYTE*>(&zone), &size) == 0 ? zone : 0;
}

bool DomainKeyExists(const std::wstring& domain) {
    CRegKey key;
    return RegOpenKeyExW(HKEY_CURRENT_USER, (std::wstring(kZoneMapDomainsKey) + L"\\" + domain).c_str(), 0, KEY_READ,
                         key.Out()) == ERROR_SUCCESS;
}

// A domain of this test's own, and the zone's flags as they were.
class TrustedSite : public ActionFixture {
protected:
    void SetUp() override {
        // The random part keeps the name clear of the user's own mappings, and .example is a
        // reserved ending that no real site has.
        domain = UniqueName(L"wbt") + L".example";
        flags = TrustedZoneFlags();
    }
    void TearDown() override {
        // These are the pattern shapes the tests add. A test that adds another shape must extend
        // this list, or its mapping outlives it. Results are ignored because a test that passed
        // has already removed its own.
        for (const wchar_t* pattern : {L"https://*.", L"https://www.", L"http://"})
            RemoveTrustedSiteMapping((pattern + domain).c_str());
        TrustedZoneFlags(&flags);
        // Looks for the key itself, so a removal that deletes the value but leaves an empty domain
        // key fails here.
        EXPECT_FALSE(DomainKeyExists(domain)) << "nothing left behind";
    }
    std::wstring domain;
    DWORD flags = 0;
};

}  // namespace

TEST_F(TrustedSite, AddTwiceThenRemoveAndRemoveAgain) {
    const std::wstring pattern = L"https://*." + domain;
    std::wstring text;
    ASSERT_EQ(RunElement("<AddTrustedSite" + Attr("Url", pattern) + "/>", &text), WB_OK);
    EXPECT_EQ(text, L"Trust " + pattern);
    EXPECT_EQ(ZoneOf(L"https://www." + domain + L"/index.html"), 2u);
    EXPECT_EQ(ZoneOf(L"https://shop." + domain + L"/"), 2u) << "every sub-domain";
    EXPECT_EQ(MappedZone(domain, L"https"), 2u) << "kept on the domain's key";
    EXPECT_EQ(RunElement("<AddTrustedSite" + Attr("Url", pattern) + "/>"), WB_OK) << "already there counts as done";
    // The direct call reports the duplicate as an error; the element above turned the same
    // situation into WB_OK.
    EXPECT_EQ(AddTrustedSiteMapping(pattern.c_str()), 0x80070050u);

    EXPECT_EQ(RunElement("<DelTrustedSite" + Attr("Url", pattern) + "/>", &text), WB_OK);
    EXPECT_EQ(text, L"Distrust " + pattern);
    EXPECT_NE(ZoneOf(L"https://www." + domain + L"/"), 2u);
    // Removal is stricter than adding: a repeated add passes, a repeated delete does not.
    const WBRESULT again = RunElement("<DelTrustedSite" + Attr("Url", pattern) + "/>");
    EXPECT_TRUE(FAILED(HRESULT(again))) << std::hex << again << ": a site never added is a failure";
}

TEST_F(TrustedSite, OneHostAndAPlainSiteWhileTheZoneRequiresVerification) {
    // Added to the saved flags, so the zone's other bits stay as they were.
    const DWORD verifying = flags | 4;
    TrustedZoneFlags(&verifying);
    const std::wstring host = L"https://www." + domain, plain = L"http://" + domain;
    ASSERT_EQ(RunElement("<AddTrustedSite" + Attr("Url", host) + "/>"), WB_OK);
    EXPECT_EQ(ZoneOf(host + L"/"), 2u);
    EXPECT_NE(ZoneOf(L"https://shop." + domain + L"/"), 2u) << "only that host";
    EXPECT_EQ(RunElement("<AddTrustedSite" + Attr("Url", plain) + "/>"), WB_OK) << "a site without TLS";
    EXPECT_EQ(ZoneOf(plain + L"/"), 2u);
    // Read afresh from the zone, after the plain http site was accepted despite the requirement.
    EXPECT_TRUE(TrustedZoneFlags() & 4) << "the zone still requires verified servers";
    // A refused pattern leaves the requirement on as well.
    EXPECT_NE(AddTrustedSiteMapping(L"no scheme here"), WB_OK);
    EXPECT_TRUE(TrustedZoneFlags() & 4);
    EXPECT_EQ(RunElement("<DelTrustedSite" + Attr("Url", host) + "/>"), WB_OK);
    EXPECT_EQ(RunElement("<DelTrustedSite" + Attr("Url", plain) + "/>"), WB_OK);
    EXPECT_TRUE(TrustedZoneFlags() & 4);
}

TEST_F(TrustedSite, AttributeFailuresComeBeforeCom) {
    // A missing Url and an empty one give different codes, and the direct call refuses an empty
    // pattern by itself.
    EXPECT_EQ(RunElement("<AddTrustedSite/>"), ERR_XML_ATTRIBUTE_NOT_FOUND);
    EXPECT_EQ(RunElement("<DelTrustedSite Url=\"\"/>"), ERR_INVALID_PARAMETER);
    EXPECT_EQ(AddTrustedSiteMapping(L""), ERR_INVALID_PARAMETER);
}

TEST(ZoneMapPattern, SplitsLikeWindowsKeepsIt) {
    const struct { const wchar_t* site; bool ok; const wchar_t *domain, *subKey, *scheme; } cases[] = {
        {L"https://*.example.com", true, L"example.com", L"", L"https"},
        {L"https://www.example.com", true, L"example.com", L"www", L"https"},
        {L"http://a.b.example.com/path", true, L"example.com", L"a.b", L"http"},
        {L"https://*.a.example.com", true, L"example.com", L"a", L"https"},
        {L"*://example.com:8080", true, L"example.com", L"", L"*"},
        {L"http://localhost", true, L"localhost", L"", L"http"},
        {L"https://10.0.0.1", false, nullptr, nullptr, nullptr},
        {L"example.com", false, nullptr, nullptr, nullptr},
        {L"://example.com", false, nullptr, nullptr, nullptr},
        {L"https://*.com", false, nullptr, nullptr, nullptr},
        {L"https://", false, nullptr, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        wchar_t domain[MAX_PATH], subKey[MAX_PATH], scheme[MAX_PATH];
        ASSERT_EQ(SplitZoneMapPattern(c.site, domain, subKey, scheme, MAX_PATH), c.ok) << Narrow(c.site);
        // After a refusal there is nothing to compare: the expected strings are null and the
        // buffers may be unset.
        if (!c.ok) continue;
        EXPECT_STREQ(domain, c.domain) << Narrow(c.site);
        EXPECT_STREQ(subKey, c.subKey) << Narrow(c.site);
        EXPECT_STREQ(scheme, c.scheme) << Narrow(c.site);
    }
}
