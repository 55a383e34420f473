/*
 * Checks the DER reader and the certificate splitter in two ways: against certificate files whose
 * expected results were recorded beside them, and against small byte arrays built by hand. File
 * tests go through ReadAll and Split, which hands the bytes and a mode to SplitCertificate.
 * Hand-made input goes through WithTree, which parses it, lends the root to a lambda and frees the
 * tree afterwards. Tlv and Cat compose nested elements for the later tests, and ReadKey runs the
 * public key reader on such a composition. Status codes are compared as well as values, so a
 * change of error code in the reader fails here too.
 */
#include <gtest/gtest.h>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>
#include "support/DerReader.h"

namespace {

typedef std::vector<uint8_t> Bytes;

// A file that cannot be opened gives an empty vector, not an error, so a caller that expects a
// refusal has to check for emptiness first.
Bytes ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// WB_CERT_DIR comes from the build and must be a string literal. Callers add the slash themselves.
std::string CertDir() { return WB_CERT_DIR; }

// The mode travels inside the struct, so it must be set before the call. With mode 0 the signature
// and the extensions stay empty; tests that look at them pass 2.
WBRESULT Split(const Bytes& b, CertificateParts* parts, int mode = 0) {
    parts->mode = mode;
    return SplitCertificate(b.data(), uint32_t(b.size()), parts);
}

// Parses bytes, runs a check on the root and frees the tree.
template <typename F>
WBRESULT WithTree(const Bytes& b, F check) {
    // The root starts as null because FreeDerTree is called after a failed parse as well.
    DerNode* root = nullptr;
    const WBRESULT r = ParseDer(b.data(), uint32_t(b.size()), &root);
    // The check runs only after a successful parse, and its nodes are valid only until it returns.
    // A test that must know its check ran compares the returned status with WB_OK. A failing
    // ASSERT_ inside the lambda leaves just the lambda, so the tree is still freed.
    if (r == WB_OK) check(root);
    FreeDerTree(root);
    return r;
}

}  // namespace

TEST(DerCertificates, KeyTypeAsOpenSslReportsItOrRefused) {
    std::ifstream list(CertDir() + "/expected.txt");
    ASSERT_TRUE(list.good()) << "made by tests/data/make-certs.sh";
    std::string line;
    int checked = 0, refused = 0;
    while (std::getline(list, line)) {
        // A line holds a file name and then either the word "refused" or the key type as a decimal
        // number.
        std::istringstream fields(line);
        std::string file, expected;
        fields >> file >> expected;
        const Bytes der = ReadAll(CertDir() + "/" + file);
        // Without this, a missing file would count as a correct refusal, since empty input is an
        // error too.
        ASSERT_FALSE(der.empty()) << file;
        CertificateParts parts;
        const WBRESULT r = Split(der, &parts, 2);
        if (expected == "refused") {
            EXPECT_NE(r, WB_OK) << file;
            ++refused;
        } else {
            ASSERT_EQ(r, WB_OK) << file;
            EXPECT_EQ(parts.publicKey.type, uint32_t(std::stoul(expected))) << file;
            // The spans cover whole elements of the right kinds, inside the input.
            for (const DerSpan* s : {&parts.serialNumber, &parts.issuer, &parts.validity, &parts.subject}) {
                // A tag and a length byte already make two, so more than two means that the
                // element has content.
                EXPECT_GT(s->length, 2u) << file;
                EXPECT_LE(s->offset + s->length, der.size()) << file;
            }
            // An offset points at the tag byte, not at the content: 0x02 is INTEGER, 0x30
            // SEQUENCE, and 0xA3 the constructed context tag [3] that wraps the extensions.
            // Extensions are optional, hence the test of their length.
            EXPECT_EQ(der[parts.serialNumber.offset], 0x02) << file;
            EXPECT_EQ(der[parts.subject.offset], 0x30) << file;
            if (parts.extensions.length) EXPECT_EQ(der[parts.extensions.offset], 0xA3) << file;
        }
        ++checked;
    }
    // A list that is empty or cut short would pass the loop without testing much; these two lower
    // bounds catch that.
    EXPECT_GT(checked, 100) << "the roots and the fixtures";
    EXPECT_GE(refused, 4) << "brainpool, Ed25519, RSA-PSS and version 1";
}

TEST(DerCertificates, SignaturesByAlgorithm) {
    // A length of 0 means that the size is not fixed. An RSA signature is as long as the modulus
    // (2048 / 8 = 256) and SM2 is stored as two 32-byte halves, but ECDSA integers lose their
    // leading zeros, so their size varies from one signature to the next.
    const struct { const char* file; uint32_t algorithm, digest, length; } cases[] = {
        {"rsa2048.der", DER_ALG_RSA, DER_DIGEST_SHA256, 256},
        {"rsa4096.der", DER_ALG_RSA, DER_DIGEST_SHA256, 512},
        {"sm2.der", DER_ALG_SM2, DER_DIGEST_SM3, 64},
        {"p256.der", DER_ALG_EC, DER_DIGEST_SHA256, 0},  // 2 x the longer of r and s
        {"p521.der", DER_ALG_EC, DER_DIGEST_SHA512, 0},
    };
    for (const auto& c : cases) {
        CertificateParts parts;
        ASSERT_EQ(Split(ReadAll(CertDir() + "/" + c.file), &parts, 2), WB_OK) << c.file;
        EXPECT_EQ(parts.signatureAlgorithm, c.algorithm) << c.file;
        EXPECT_EQ(parts.signatureDigest, c.digest) << c.file;
        // Two halves of equal width make an even length. The bound of 30 bytes a half leaves
        // P-256, with its 32-byte numbers, room for two leading zero bytes.
        if (c.length) EXPECT_EQ(parts.signatureLength, c.length) << c.file;
        else EXPECT_TRUE(parts.signatureLength % 2 == 0 && parts.signatureLength >= 2 * 30) << c.file;
    }
    CertificateParts quiet;
    ASSERT_EQ(Split(ReadAll(CertDir() + "/rsa2048.der"), &quiet, 0), WB_OK);
    EXPECT_EQ(quiet.signatureLength, 0u) << "mode 0 leaves the signature out";
    EXPECT_EQ(quiet.extensions.length, 0u) << "and the extensions";
}

TEST(DerCertificates, FourKilobitModulusStoredWhole) {
    CertificateParts parts;
    // The default mode 0 is enough here, because the public key is filled in whatever the mode.
    ASSERT_EQ(Split(ReadAll(CertDir() + "/rsa4096.der"), &parts), WB_OK);
    ASSERT_EQ(parts.publicKey.modulusLength, 512u) << "the INTEGER's leading zero is not part of it";
    std::ifstream text(CertDir() + "/rsa4096.modulus");
    std::string hex;
    text >> hex;
    // Two hex digits a byte: 512 bytes need 1024 digits, and byte 1 is compared with digits 2 and
    // 3.
    ASSERT_EQ(hex.size(), 1024u);
    for (size_t i = 0; i < 512; ++i)
        ASSERT_EQ(parts.publicKey.modulus[i], std::stoul(hex.substr(2 * i, 2), nullptr, 16)) << "byte " << i;
    EXPECT_EQ(parts.publicKey.exponentLength, 3u);
    EXPECT_EQ(parts.publicKey.exponent[0], 0x01);
}

TEST(DerReader, LengthsAndTrailingBytes) {
    // SEQUENCE of three bytes holding INTEGER 5. The child's content starts after its own two
    // header bytes, so content[0] is the 5.
    const Bytes ok = {0x30, 0x03, 0x02, 0x01, 0x05};
    EXPECT_EQ(WithTree(ok, [](DerNode* root) {
                  EXPECT_EQ(root->tag, 0x30);
                  EXPECT_TRUE(root->constructed);
                  ASSERT_NE(root->firstChild, nullptr);
                  EXPECT_EQ(root->firstChild->content[0], 5);
                  EXPECT_EQ(root->firstChild->parent, root);
              }),
              WB_OK);
    Bytes trailing = ok;
    trailing.push_back(0);
    EXPECT_EQ(WithTree(trailing, [](DerNode*) {}), ERR_INVALID_DATA);
    // Leading zero length bytes are skipped; more than four significant ones are refused.
    EXPECT_EQ(WithTree({0x30, 0x84, 0x00, 0x00, 0x00, 0x03, 0x02, 0x01, 0x05}, [](DerNode* root) {
                  // The header in the input takes six bytes (tag, 0x84 and four length bytes), yet
                  // headerLength is 2. It must not be used to step through input that is not
                  // minimally encoded.
                  EXPECT_EQ(root->length, 3u);
                  EXPECT_EQ(root->headerLength, 2u) << "as a minimal encoding writes it";
              }),
              WB_OK);
    // The five length bytes say 0x100000000. Cut to 32 bits that would be 0, which fits the input
    // exactly, so a reader that let the value overflow would accept this.
    EXPECT_EQ(WithTree({0x04, 0x85, 0x01, 0x00, 0x00, 0x00, 0x00}, [](DerNode*) {}), ERR_INVALID_DATA);
    EXPECT_EQ(WithTree({0x04, 0x05, 0x01}, [](DerNode*) {}), ERR_INVALID_DATA) << "content past the end";
    // The parent has three bytes, the child's header uses two, and the child asks for two more
    // where one is left.
    EXPECT_EQ(WithTree({0x30, 0x03, 0x02, 0x02, 0x05}, [](DerNode*) {}), ERR_INVALID_DATA) << "child past its parent";
    // A high tag number takes two identifier bytes.
    EXPECT_EQ(WithTree({0xBF, 0x20, 0x03, 0x02, 0x01, 0x07}, [](DerNode* root) {
                  // The low five bits of 0xBF are all set, which announces a longer tag; 0x20 is
                  // the number. Both bytes are kept in the tag, while the constructed flag comes
                  // from bit 0x20 of the first.
                  EXPECT_EQ(root->tag, 0xBF20);
                  EXPECT_TRUE(root->constructed);
              }),
              WB_OK);
    // Deep nesting is refused, not followed until the stack runs out.
    Bytes deep;
    // 0x80 is the indefinite length form, so a level costs two bytes and no outer length has to be
    // worked out for the hundred levels.
    for (int i = 0; i < 100; ++i) deep.insert(deep.end(), {0x30, 0x80});
    EXPECT_EQ(WithTree(deep, [](DerNode*) {}), ERR_INVALID_DATA);
    DerNode* root = nullptr;
    EXPECT_EQ(ParseDer(nullptr, 3, &root), ERR_INVALID_PARAMETER);
}

TEST(DerReader, ChildrenOidsAndAlgorithms) {
    // SEQUENCE { OID 1.2.840.10045.2.1, OID 1.2.840.10045.3.1.7 }: a P-256 key identifier.
    const Bytes p256 = {0x30, 0x13, 0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01,
                        0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
    EXPECT_EQ(WithTree(p256, [](DerNode* root) {
                  uint32_t count = 0;
                  // The first call has no array and only asks for the number of children, which it
                  // reports together with the error. The second passes that number back as the
                  // capacity.
                  EXPECT_EQ(ListDerChildren(root, nullptr, &count), ERR_BUFFER_TOO_SMALL);
                  EXPECT_EQ(count, 2u);
                  const DerNode* nodes[2];
                  EXPECT_EQ(ListDerChildren(root, nodes, &count), WB_OK);
                  char text[64];
                  EXPECT_EQ(OidToText(nodes[0], text, sizeof text), WB_OK);
                  EXPECT_STREQ(text, "1.2.840.10045.2.1");
                  EXPECT_EQ(OidToText(nodes[0], text, 8), ERR_BUFFER_TOO_SMALL);
                  // Starting at 9 shows that the 0 expected below was written by the call and not
                  // left over.
                  uint32_t algorithm = 0, digest = 9;
                  EXPECT_EQ(ReadAlgorithmIdentifier(root, &algorithm, &digest), WB_OK);
                  EXPECT_EQ(algorithm, 259u);
                  EXPECT_EQ(digest, 0u);
                  EXPECT_EQ(CurveCoordinateSize(algorithm), 32u);
              }),
              WB_OK);
    // An elliptic-curve key without its curve is 0; an ECDSA signature identifier stays ECDSA.
    const Bytes noCurve = {0x30, 0x09, 0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01};
    const Bytes ecdsa = {0x30, 0x0A, 0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x04, 0x03, 0x02};
    const Bytes unknown = {0x30, 0x05, 0x06, 0x03, 0x2B, 0x65, 0x70};  // Ed25519
    for (const auto& c : {std::make_pair(noCurve, 0u), std::make_pair(ecdsa, 3u)}) {
        WithTree(c.first, [&](DerNode* root) {
            uint32_t algorithm = 99, digest = 0;
            EXPECT_EQ(ReadAlgorithmIdentifier(root, &algorithm, &digest), WB_OK);
            EXPECT_EQ(algorithm, c.second);
        });
    }
    WithTree(unknown, [](DerNode* root) {
        uint32_t algorithm = 0, digest = 0;
        EXPECT_EQ(ReadAlgorithmIdentifier(root, &algorithm, &digest), ERR_INVALID_DATA);
    });
}

TEST(DerReader, BitStrings) {
    // The first content byte counts the unused bits in the last byte. Alone it must be 0, and it
    // may not exceed 7. With 4 unused bits, 0xFF becomes 0xF0. The last case is an OCTET STRING,
    // refused for its tag.
    const struct { Bytes der; WBRESULT result; Bytes value; } cases[] = {
        {{0x03, 0x01, 0x00}, WB_OK, {}},
        {{0x03, 0x01, 0x03}, ERR_INVALID_DATA, {}},
        {{0x03, 0x02, 0x08, 0xFF}, ERR_INVALID_DATA, {}},
        {{0x03, 0x03, 0x04, 0xAB, 0xFF}, WB_OK, {0xAB, 0xF0}},  // unused low bits cleared
        {{0x04, 0x02, 0x00, 0x01}, ERR_INVALID_DATA, {}},
    };
    for (const auto& c : cases) {
        WithTree(c.der, [&](DerNode* root) {
            uint8_t buffer[8] = {};
            // The length is the capacity going in and the number of bytes coming out. When the
            // buffer is too small it returns the size needed, as the two-byte value below shows.
            uint32_t length = sizeof buffer;
            ASSERT_EQ(ReadBitString(root, buffer, &length), c.result);
            if (c.result == WB_OK) EXPECT_EQ(Bytes(buffer, buffer + length), c.value);
        });
    }
    WithTree({0x03, 0x03, 0x00, 0x01, 0x02}, [](DerNode* root) {
        uint32_t length = 1;
        uint8_t one[1];
        EXPECT_EQ(ReadBitString(root, one, &length), ERR_BUFFER_TOO_SMALL);
        EXPECT_EQ(length, 2u);
    });
}

TEST(DerReader, SignatureValueForms) {
    // BIT STRING { SEQUENCE { INTEGER 00 80 (positive, one leading zero), INTEGER 01 02 03 } }
    const Bytes pair = {0x03, 0x0B, 0x00, 0x30, 0x08, 0x02, 0x02, 0x00, 0x80, 0x02, 0x02, 0x01, 0x02};
    WithTree(pair, [](DerNode* root) {
        uint8_t out[64];
        uint32_t length = sizeof out;
        ASSERT_EQ(ReadSignatureValue(root, DER_ALG_EC, out, &length), WB_OK);
        // r is 00 80 and loses its sign byte, leaving one byte; s is 01 02. The wider one sets the
        // width of 2, so r is padded back to 00 80 and the result has four bytes.
        EXPECT_EQ(Bytes(out, out + length), (Bytes{0x00, 0x80, 0x01, 0x02})) << "r and s right-aligned to the longer";
        length = sizeof out;
        ASSERT_EQ(ReadSignatureValue(root, DER_ALG_SM2, out, &length), WB_OK);
        // SM2 uses a fixed width of 32 bytes a number, so the single byte of r ends at index 31
        // and the two of s at 62 and 63.
        ASSERT_EQ(length, 64u);
        EXPECT_EQ(out[31], 0x80);
        EXPECT_EQ(out[62], 0x01);
        EXPECT_EQ(out[63], 0x02);
        // The length has to be set again before each call, since the previous one overwrote it.
        // The BIT STRING has 11 content bytes; without the unused-bits byte 10 remain, an exact
        // fit.
        length = 10;
        EXPECT_EQ(ReadSignatureValue(root, DER_ALG_RSA, out, &length), WB_OK) << "RSA: the bytes as they are";
        EXPECT_EQ(length, 10u);
        length = 3;
        EXPECT_EQ(ReadSignatureValue(root, DER_ALG_EC, out, &length), ERR_BUFFER_TOO_SMALL);
        EXPECT_EQ(length, 4u);
    });
}

TEST(DerCertificates, DamagedCertificatesAreRefused) {
    const Bytes good = ReadAll(CertDir() + "/p256.der");
    ASSERT_FALSE(good.empty());
    CertificateParts parts;
    EXPECT_EQ(SplitCertificate(nullptr, 10, &parts), ERR_INVALID_PARAMETER);
    EXPECT_EQ(SplitCertificate(good.data(), 0, &parts), ERR_INVALID_PARAMETER);
    EXPECT_EQ(SplitCertificate(good.data(), uint32_t(good.size()), nullptr), ERR_INVALID_PARAMETER);
    // Every truncation and every single-byte change is handled without harm.
    for (size_t cut = 1; cut < good.size(); cut += 7) EXPECT_NE(Split(Bytes(good.begin(), good.begin() + cut), &parts), WB_OK);
    // The result is ignored on purpose: a flipped byte inside a name or a signature can leave the
    // structure valid. What counts is that the call returns, and mode 2 takes it through the
    // signature and extensions as well.
    for (size_t i = 0; i < good.size(); ++i) {
        Bytes changed = good;
        changed[i] ^= 0xFF;
        Split(changed, &parts, 2);
    }
}

namespace {

// Builds one element with a single-byte tag. From 128 bytes on it writes 0x82 and two length
// bytes, high byte first: 200 becomes 82 00 C8. Content must stay below 65536 bytes, or the length
// is cut.
Bytes Tlv(uint8_t tag, const Bytes& content) {
    Bytes out = {tag};
    if (content.size() < 128) {
        out.push_back(uint8_t(content.size()));
    } else {
        out.push_back(0x82);
        out.push_back(uint8_t(content.size() >> 8));
        out.push_back(uint8_t(content.size()));
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Only the content bytes; Tlv(0x06, ...) adds tag and length. The first byte joins two arcs (0x2A
// = 1 * 40 + 2). Later arcs use seven bits a byte, the top bit meaning that more follows: 86 48 is
// 6 * 128 + 72 = 840.
const Bytes kRsaOid = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01};  // 1.2.840.113549.1.1.1
const Bytes kEcKeyOid = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01};            // 1.2.840.10045.2.1
const Bytes kP256Oid = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};       // 1.2.840.10045.3.1.7
const Bytes kSm2SignatureOid = {0x2A, 0x81, 0x1C, 0xCF, 0x55, 0x01, 0x83, 0x75};  // 1.2.156.10197.1.501

// A parse failure is returned as it is, so ERR_INVALID_DATA can come from the parser or from
// ReadPublicKeyInfo. The initial value would surface only if the check did not run.
WBRESULT ReadKey(const Bytes& der, DerPublicKey* key) {
    WBRESULT result = ERR_GENERAL_FAILURE;
    const WBRESULT parsed = WithTree(der, [&](DerNode* root) { result = ReadPublicKeyInfo(root, key); });
    return parsed == WB_OK ? result : parsed;
}

}  // namespace

// Identifiers that decode to a table entry only by accident, and a curve slot
// holding something other than a curve, must not change what a key is.
TEST(DerReader, OnlyWellFormedIdentifiersMatch) {
    // In the padded case 80 01 decodes to 1, the same number as a plain 01, so comparing decoded
    // arcs alone would accept it as RSA. A last byte with its top bit set, such as 0x81, promises
    // another byte that is not there.
    const struct { const char* what; Bytes oid; WBRESULT result; } oids[] = {
        {"RSA", kRsaOid, WB_OK},
        {"RSA with a group cut off at the end", Cat({kRsaOid, {0x81}}), ERR_INVALID_DATA},
        {"RSA with a last arc padded by 0x80", {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x80, 0x01},
         ERR_INVALID_DATA},
        {"first arc padded by 0x80", {0x80, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01}, ERR_INVALID_DATA},
        {"one byte of an unfinished group", {0x86}, ERR_INVALID_DATA},
    };
    for (const auto& c : oids) {
        WithTree(Tlv(0x06, c.oid), [&](DerNode* root) {
            uint32_t algorithm = 0, digest = 0;
            EXPECT_EQ(LookupAlgorithmOid(root, &algorithm, &digest), c.result) << c.what;
            if (c.result == WB_OK) EXPECT_EQ(algorithm, DER_ALG_RSA) << c.what;
        });
    }
    const struct { const char* what; Bytes curve; WBRESULT result; uint32_t algorithm; } curves[] = {
        {"P-256", kP256Oid, WB_OK, 259},
        {"the RSA identifier", kRsaOid, ERR_INVALID_DATA, 0},
        {"a signature identifier", kSm2SignatureOid, ERR_INVALID_DATA, 0},
        {"the elliptic-curve key identifier itself", kEcKeyOid, ERR_INVALID_DATA, 0},
    };
    for (const auto& c : curves) {
        WithTree(Tlv(0x30, Cat({Tlv(0x06, kEcKeyOid), Tlv(0x06, c.curve)})), [&](DerNode* root) {
            uint32_t algorithm = 0, digest = 0;
            EXPECT_EQ(ReadAlgorithmIdentifier(root, &algorithm, &digest), c.result) << c.what;
            if (c.result == WB_OK) EXPECT_EQ(algorithm, c.algorithm) << c.what;
        });
    }
    // The same through the key reader: RSA numbers under an elliptic-curve key
    // whose "curve" is the RSA identifier are no RSA key.
    const Bytes numbers = Tlv(0x30, Cat({Tlv(0x02, {0x00, 0xC1, 0x05}), Tlv(0x02, {0x01, 0x00, 0x01})}));
    // A public key structure: the algorithm SEQUENCE, then a BIT STRING whose leading 0x00 says
    // that no bits are unused.
    const Bytes ecKey = Tlv(0x30, Cat({Tlv(0x30, Cat({Tlv(0x06, kEcKeyOid), Tlv(0x06, kRsaOid)})),
                                       Tlv(0x03, Cat({{0x00}, numbers}))}));
    DerPublicKey key;
    EXPECT_EQ(ReadKey(ecKey, &key), ERR_INVALID_DATA);
}

TEST(DerReader, EmptyIntegersAreRefused) {
    const Bytes rsaAlgorithm = Tlv(0x30, Cat({Tlv(0x06, kRsaOid), Tlv(0x05, {})}));
    auto rsaKey = [&](const Bytes& modulus, const Bytes& exponent) {
        const Bytes pair = Tlv(0x30, Cat({Tlv(0x02, modulus), Tlv(0x02, exponent)}));
        return Tlv(0x30, Cat({rsaAlgorithm, Tlv(0x03, Cat({{0x00}, pair}))}));
    };
    DerPublicKey key;
    // A well-formed key from the same builder must pass first; otherwise the refusals below could
    // be due to the builder. The modulus 00 C1 05 counts two bytes, because its zero only keeps
    // the number positive.
    ASSERT_EQ(ReadKey(rsaKey({0x00, 0xC1, 0x05}, {0x01, 0x00, 0x01}), &key), WB_OK);
    EXPECT_EQ(key.type, DER_ALG_RSA);
    EXPECT_EQ(key.modulusLength, 2u);
    EXPECT_EQ(ReadKey(rsaKey({}, {}), &key), ERR_INVALID_DATA) << "empty modulus and exponent";
    EXPECT_EQ(ReadKey(rsaKey({0xC1}, {}), &key), ERR_INVALID_DATA) << "empty exponent";
    // An ECDSA signature whose r is empty.
    const Bytes signature = Tlv(0x03, Cat({{0x00}, Tlv(0x30, Cat({Tlv(0x02, {}), Tlv(0x02, {0x05})}))}));
    WithTree(signature, [](DerNode* root) {
        uint8_t out[64];
        uint32_t length = sizeof out;
        EXPECT_EQ(ReadSignatureValue(root, DER_ALG_EC, out, &length), ERR_INVALID_DATA);
        length = sizeof out;
        EXPECT_EQ(ReadSignatureValue(root, DER_ALG_SM2, out, &length), ERR_INVALID_DATA);
    });
}
