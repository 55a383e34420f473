#pragma once
#include <cstddef>
#include <cstdint>
#include "ResultCodes.h"

// A small DER reader for X.509 certificates: pure byte code, no system calls.

struct DerNode {
    uint16_t tag = 0;             // identifier byte, or first << 8 | second for a high tag number
    bool constructed = false;
    uint32_t length = 0;          // content length
    uint8_t* content = nullptr;   // heap copy; primitive nodes only
    uint32_t headerLength = 0;    // as a minimal DER encoding writes it
    uint32_t offset = 0;          // where the element starts in the parsed input
    uint32_t encodedHeader = 0;   // header bytes as they stand in the input
    DerNode* firstChild = nullptr;
    DerNode* nextSibling = nullptr;
    DerNode* parent = nullptr;
};

// Algorithm numbers and digests of the object identifier table.
enum : uint32_t {
    DER_ALG_DIGEST_ONLY = 0,
    DER_ALG_RSA = 1,
    DER_ALG_SM2 = 2,
    DER_ALG_EC = 3,
    DER_ALG_4929 = 4,
    DER_ALG_NAMED_CURVE = 0x100,  // bit of every named curve: 257..275
    DER_DIGEST_MD5 = 0x80000001u,
    DER_DIGEST_SHA1 = 0x80000002u,
    DER_DIGEST_SHA256 = 0x80000003u,
    DER_DIGEST_SHA384 = 0x80000004u,
    DER_DIGEST_SHA512 = 0x80000005u,
    DER_DIGEST_SM3 = 0x80000006u,
};

struct DerPublicKey {
    uint32_t type = 0;            // an algorithm number: 1 RSA, 2 SM2, 257..275 a named curve
    uint32_t modulusLength = 0, exponentLength = 0;
    uint8_t modulus[512] = {}, exponent[512] = {};
    uint32_t coordinateSize = 0;
    uint8_t x[256] = {}, y[256] = {};
};

struct DerSpan {
    uint32_t offset = 0, length = 0;  // the whole element, header included
};

struct CertificateParts {
    int mode = 0;  // 0: parts and key; non-zero: also extensions; above 1: also the signature
    DerSpan serialNumber, issuer, validity, subject, extensions;
    DerPublicKey publicKey;
    uint32_t signatureAlgorithm = 0, signatureDigest = 0;
    uint8_t signatureValue[512] = {};
    uint32_t signatureLength = 0;
};

WBRESULT ParseDer(const uint8_t* bytes, uint32_t length, DerNode** root);
void FreeDerTree(DerNode* root);
// The children of a node; with nodes null or *count too small, ERR_BUFFER_TOO_SMALL and the count needed.
WBRESULT ListDerChildren(const DerNode* node, const DerNode** nodes, uint32_t* count);
WBRESULT OidToText(const DerNode* oid, char* text, size_t capacity);
WBRESULT LookupAlgorithmOid(const DerNode* oid, uint32_t* algorithm, uint32_t* digest);
WBRESULT ReadAlgorithmIdentifier(const DerNode* node, uint32_t* algorithm, uint32_t* digest);
WBRESULT ReadBitString(const DerNode* node, uint8_t* buffer, uint32_t* length);
WBRESULT ReadPublicKeyInfo(const DerNode* node, DerPublicKey* key);
WBRESULT ReadSignatureValue(const DerNode* node, uint32_t algorithm, uint8_t* buffer, uint32_t* length);
WBRESULT SplitCertificate(const uint8_t* bytes, uint32_t length, CertificateParts* parts);

// Coordinate size in bytes of a named curve's number (257..275), SM2 32; 0 otherwise.
uint32_t CurveCoordinateSize(uint32_t algorithm);
