/*
 * Reads DER, the byte form of X.509 certificates, into a tree of DerNode and takes certificate
 * fields out of it. ParseDer builds the tree through ParseOne and ParseElements, which call each
 * other level by level, and FreeDerTree releases it. The readers for identifiers, bit strings,
 * keys and signatures work on single nodes; SplitCertificate runs them over a whole certificate.
 * Nodes own copies of their content, while a DerSpan only holds an offset and length within the
 * caller's bytes.
 */
#include "DerReader.h"
#include <cstdio>
#include <cstring>
#include <new>

namespace {

// Nesting deeper than this is damage, not a certificate; it bounds the recursion.
constexpr int kMaxDepth = 64;

struct Header {
    // One identifier byte, or two in the long form: 0x30 stays 0x30, while 0x7F 0x21 becomes
    // 0x7F21.
    uint16_t tag;
    bool constructed;
    uint32_t identifierLength;
    uint32_t encodedLength;  // identifier and length bytes as they stand
    uint32_t contentLength;
};

// The header size in the shortest encoding, however the input wrote it. With a one-byte tag, 100
// content bytes need 1 + 1, 200 need 1 + 2 (0x81 0xC8) and 300 need 1 + 3 (0x82 0x01 0x2C).
uint32_t MinimalHeaderLength(uint32_t identifierLength, uint32_t contentLength) {
    uint32_t lengthBytes = 5;
    if (contentLength < 128) lengthBytes = 1;
    else if (contentLength < 256) lengthBytes = 2;
    else if (contentLength < 65536) lengthBytes = 3;
    else if (contentLength < (1u << 24)) lengthBytes = 4;
    return identifierLength + lengthBytes;
}

WBRESULT ReadHeader(const uint8_t* p, uint32_t available, Header* h) {
    // No element is shorter than two bytes, and this test also covers the second tag byte read
    // below.
    if (available < 2) return ERR_INVALID_DATA;
    uint32_t at = 0;
    const uint8_t first = p[at++];
    h->constructed = (first & 0x20) != 0;
    if ((first & 0x1F) == 0x1F) {
        h->tag = uint16_t(first << 8 | p[at++]);
        h->identifierLength = 2;
    } else {
        h->tag = first;
        h->identifierLength = 1;
    }
    if (at >= available) return ERR_INVALID_DATA;
    const uint8_t lengthByte = p[at++];
    uint32_t length = 0;
    if (lengthByte == 0x80) {
        length = 0;  // indefinite: counted as empty
    } else if (lengthByte & 0x80) {
        uint32_t count = lengthByte & 0x7F;
        // Checked before the loops below read the length bytes. 0x82 0x01 0x2C announces two of
        // them, which give 0x012C = 300.
        if (count > available - at) return ERR_INVALID_DATA;
        while (count && p[at] == 0) { ++at; --count; }  // leading zero length bytes
        // Four bytes are the most a uint32_t holds, so the shifts that follow lose nothing.
        if (count > 4) return ERR_INVALID_DATA;
        for (; count; --count) length = length << 8 | p[at++];
    } else {
        length = lengthByte;
    }
    h->encodedLength = at;
    h->contentLength = length;
    // Compared with what is left instead of adding to the position, so a length near 4 GiB cannot
    // wrap around.
    return length <= available - at ? WB_OK : ERR_INVALID_DATA;
}

WBRESULT ParseElements(const uint8_t* base, uint32_t start, uint32_t end, DerNode* parent, int depth);

// Reads the element at start with all it contains and sets *next to the byte behind it. *out and
// *next are written on success only; after a failure nothing built here is left to free.
WBRESULT ParseOne(const uint8_t* base, uint32_t start, uint32_t end, int depth, DerNode** out, uint32_t* next) {
    Header h;
    WBRESULT r = ReadHeader(base + start, end - start, &h);
    if (r != WB_OK) return r;
    DerNode* node = new (std::nothrow) DerNode;
    if (!node) return ERR_OUT_OF_MEMORY;
    node->tag = h.tag;
    node->constructed = h.constructed;
    node->length = h.contentLength;
    // Two header sizes are kept. A length of 200 written as 0x82 0x00 0xC8 gives headerLength 3
    // but encodedHeader 4, and only the second leads to the content.
    node->headerLength = MinimalHeaderLength(h.identifierLength, h.contentLength);
    node->offset = start;
    node->encodedHeader = h.encodedLength;
    const uint32_t contentStart = start + h.encodedLength;
    // A constructed element gets children, a primitive one a copy of its bytes. An empty primitive
    // gets no copy, so readers test the length before they touch content.
    if (h.constructed) {
        // The end passed down is this element's own, so no child can reach past its parent.
        r = depth >= kMaxDepth ? ERR_INVALID_DATA
                               : ParseElements(base, contentStart, contentStart + h.contentLength, node, depth + 1);
    } else if (h.contentLength) {
        node->content = new (std::nothrow) uint8_t[h.contentLength];
        if (node->content) std::memcpy(node->content, base + contentStart, h.contentLength);
        else r = ERR_OUT_OF_MEMORY;
    }
    if (r != WB_OK) {
        FreeDerTree(node);
        return r;
    }
    *out = node;
    *next = contentStart + h.contentLength;
    return WB_OK;
}

// The content of a constructed element: a series of elements that fills it exactly.
WBRESULT ParseElements(const uint8_t* base, uint32_t start, uint32_t end, DerNode* parent, int depth) {
    DerNode* last = nullptr;
    while (start < end) {
        DerNode* child = nullptr;
        uint32_t next = 0;
        const WBRESULT r = ParseOne(base, start, end, depth, &child, &next);
        if (r != WB_OK) return r;  // the parent frees the children linked so far
        child->parent = parent;
        if (last) last->nextSibling = child;
        else parent->firstChild = child;
        last = child;
        // A header takes at least two bytes, so start moves forward on every round, and ReadHeader
        // has already held the child within end.
        start = next;
    }
    return WB_OK;
}

// index counts from 0. A null node or an index past the last child gives null, so callers need to
// test only the result.
const DerNode* Child(const DerNode* node, int index) {
    const DerNode* c = node ? node->firstChild : nullptr;
    while (c && index-- > 0) c = c->nextSibling;
    return c;
}

struct OidEntry {
    const char* oid;
    uint32_t algorithm, digest;
};

// Searched by exact text. A signature identifier sets both numbers: 1.2.840.10045.4.3.2, ECDSA
// with SHA-256, gives 3 and DER_DIGEST_SHA256. A curve has digest 0: 1.2.840.10045.3.1.7 gives
// 259. ReadAlgorithmIdentifier relies on that zero to tell keys and curves from signatures, so a
// new entry must keep to it.
const OidEntry kOids[] = {
    {"1.2.840.113549.1.1.1", 1, 0},
    {"1.2.840.113549.1.1.4", 1, DER_DIGEST_MD5},
    {"1.2.840.113549.1.1.5", 1, DER_DIGEST_SHA1},
    {"1.3.14.3.2.29", 1, DER_DIGEST_SHA1},
    {"1.2.840.113549.1.1.11", 1, DER_DIGEST_SHA256},
    {"1.2.840.113549.1.1.12", 1, DER_DIGEST_SHA384},
    {"1.2.840.113549.1.1.13", 1, DER_DIGEST_SHA512},
    {"1.2.156.10197.1.504", 1, DER_DIGEST_SM3},
    {"1.2.840.113549.2.5", 1, DER_DIGEST_MD5},
    {"1.3.14.3.2.26", 0, DER_DIGEST_SHA1},
    {"2.16.840.1.101.3.4.2.1", 0, DER_DIGEST_SHA256},
    {"2.16.840.1.101.3.4.2.2", 0, DER_DIGEST_SHA384},
    {"2.16.840.1.101.3.4.2.3", 0, DER_DIGEST_SHA512},
    {"1.2.156.10197.1.401", 0, DER_DIGEST_SM3},
    {"1.2.156.10197.1.301", 2, 0},
    {"1.2.156.10197.1.301.1", 2, 0},
    {"1.2.156.10197.1.301.2", 2, 0},
    {"1.2.156.10197.1.301.3", 2, 0},
    {"1.2.156.10197.1.501", 2, DER_DIGEST_SM3},
    {"1.3.6.1.4.1.4929.1.7", 4, 0},
    {"1.2.840.10045.2.1", 3, 0},
    {"1.2.840.10045.4.1", 3, DER_DIGEST_SHA1},
    {"1.2.840.10045.4.3.2", 3, DER_DIGEST_SHA256},
    {"1.2.840.10045.4.3.3", 3, DER_DIGEST_SHA384},
    {"1.2.840.10045.4.3.4", 3, DER_DIGEST_SHA512},
    {"1.2.840.10045.3.1.1", 257, 0},
    {"1.3.132.0.33", 258, 0},
    {"1.2.840.10045.3.1.7", 259, 0},
    {"1.3.132.0.34", 260, 0},
    {"1.3.132.0.35", 261, 0},
    {"1.3.132.0.31", 273, 0},
    {"1.3.132.0.32", 274, 0},
    {"1.3.132.0.10", 275, 0},
};

// An INTEGER's value without one leading zero byte. DER has no empty INTEGER.
bool IntegerValue(const DerNode* n, const uint8_t** value, uint32_t* length) {
    // The value handed out points into the node's own content and dies with the tree.
    if (!n || n->tag != 0x02 || n->constructed || n->length == 0) return false;
    *value = n->content;
    *length = n->length;
    // DER puts a zero byte before a positive number whose top bit is set, so a 256-byte modulus
    // arrives as 257 bytes. A lone zero byte is the number 0 and stays.
    if (*length > 1 && (*value)[0] == 0) {
        ++*value;
        --*length;
    }
    return true;
}

// A SEQUENCE of two INTEGERs (r, s) inside a bit string's bytes.
WBRESULT ReadIntegerPair(const uint8_t* bytes, uint32_t length, DerNode** tree, const DerNode** r, const DerNode** s) {
    // *tree can be set even when the result is a failure. Callers free it either way, as
    // FreeDerTree accepts null.
    WBRESULT res = ParseDer(bytes, length, tree);
    if (res != WB_OK) return res;
    *r = Child(*tree, 0);
    *s = Child(*tree, 1);
    if ((*tree)->tag != 0x30 || !*r || !*s) return ERR_INVALID_DATA;
    return WB_OK;
}

// A null buffer or a short length is answered with the needed size, so a caller can ask first and
// call again with enough room.
WBRESULT SizeNegotiated(const uint8_t* data, uint32_t needed, uint8_t* buffer, uint32_t* length) {
    if (!buffer || *length < needed) {
        *length = needed;
        return ERR_BUFFER_TOO_SMALL;
    }
    if (needed) std::memcpy(buffer, data, needed);
    *length = needed;
    return WB_OK;
}

// Turns the DER pair into r followed by s, both halves of equal width and filled with zeros on the
// left.
WBRESULT ReadEcdsaPair(const uint8_t* bytes, uint32_t length, bool sm2, uint8_t* buffer, uint32_t* outLength) {
    DerNode* tree = nullptr;
    const DerNode *rNode = nullptr, *sNode = nullptr;
    WBRESULT res = ReadIntegerPair(bytes, length, &tree, &rNode, &sNode);
    const uint8_t *r = nullptr, *s = nullptr;
    uint32_t rLength = 0, sLength = 0;
    if (res == WB_OK && (!IntegerValue(rNode, &r, &rLength) || !IntegerValue(sNode, &s, &sLength)))
        res = ERR_INVALID_DATA;
    if (res == WB_OK && sm2 && (rLength > 32 || sLength > 32)) res = ERR_INVALID_DATA;
    // joined has room for 257 bytes a half; without this test the copies below could run past it.
    if (res == WB_OK && (rLength > 257 || sLength > 257)) res = ERR_INVALID_DATA;
    uint8_t joined[2 * 257] = {};
    // For SM2 a half is 32 bytes, otherwise the longer number sets the width. With lengths 32 and
    // 31, half is 32, r starts at 0 and s at 64 - 31 = 33, behind one zero byte.
    uint32_t half = sm2 ? 32 : (rLength > sLength ? rLength : sLength);
    if (res == WB_OK) {
        if (rLength) std::memcpy(joined + half - rLength, r, rLength);
        if (sLength) std::memcpy(joined + 2 * half - sLength, s, sLength);
        res = SizeNegotiated(joined, 2 * half, buffer, outLength);
    }
    // r and s point into the tree, so it is freed only after they are copied.
    FreeDerTree(tree);
    return res;
}

}  // namespace

// Bytes in one coordinate, the field's bits rounded up: 521 bits take 66. The result 0 means the
// number names no curve.
uint32_t CurveCoordinateSize(uint32_t algorithm) {
    switch (algorithm) {
    case 2: return 32;
    case 257: case 273: return 24;
    case 258: case 274: return 28;
    case 259: case 275: return 32;
    case 260: return 48;
    case 261: return 66;
    default: return 0;
    }
}

// The caller owns the tree and frees it with FreeDerTree. Since nodes hold copies, the tree does
// not need bytes once it is built.
WBRESULT ParseDer(const uint8_t* bytes, uint32_t length, DerNode** root) {
    if (!bytes || !length || !root) return ERR_INVALID_PARAMETER;
    *root = nullptr;
    DerNode* node = nullptr;
    uint32_t next = 0;
    const WBRESULT r = ParseOne(bytes, 0, length, 0, &node, &next);
    if (r != WB_OK) return r;
    if (next != length) {  // trailing bytes after the outer element
        FreeDerTree(node);
        return ERR_INVALID_DATA;
    }
    *root = node;
    return WB_OK;
}

// Frees the node together with the siblings behind it. Pass only a root: a child still linked to
// its parent would be freed again with the parent.
void FreeDerTree(DerNode* root) {
    // Iterative over siblings, recursive over depth (bounded by the parser).
    while (root) {
        DerNode* next = root->nextSibling;
        FreeDerTree(root->firstChild);
        delete[] root->content;
        delete root;
        root = next;
    }
}

WBRESULT ListDerChildren(const DerNode* node, const DerNode** nodes, uint32_t* count) {
    if (!node || !count) return ERR_INVALID_PARAMETER;
    uint32_t n = 0;
    for (const DerNode* c = node->firstChild; c; c = c->nextSibling) ++n;
    // Without an array the answer is ERR_BUFFER_TOO_SMALL even for a node with no children; the
    // count is set all the same. The pointers listed stay the tree's property.
    if (!nodes || *count < n) {
        *count = n;
        return ERR_BUFFER_TOO_SMALL;
    }
    uint32_t i = 0;
    for (const DerNode* c = node->firstChild; c; c = c->nextSibling) nodes[i++] = c;
    *count = n;
    return WB_OK;
}

namespace {

// An optional leading character and the decimal digits of value, with a NUL;
// the length without it. (No printf here: the program has no other use for it.)
size_t FormatArc(char* out, char lead, unsigned long long value) {
    // A 64-bit number has at most 20 digits. They come out lowest first and are reversed below.
    char digits[24];
    size_t n = 0;
    do {
        digits[n++] = char('0' + value % 10);
        value /= 10;
    } while (value);
    size_t k = 0;
    if (lead) out[k++] = lead;
    while (n) out[k++] = digits[--n];
    out[k] = 0;
    return k;
}

}  // namespace

// After a failure, text may hold the arcs written so far.
WBRESULT OidToText(const DerNode* oid, char* text, size_t capacity) {
    if (!oid || !text || !capacity) return ERR_INVALID_PARAMETER;
    if (oid->tag != 6 || oid->constructed || oid->length == 0) return ERR_INVALID_DATA;
    size_t used = 0;
    auto append = [&](unsigned long long value, bool first) {
        char part[48];
        size_t n = 0;
        // The first group packs two arcs as 40 * a + b: the byte 0x2A is 42 and gives "1.2".
        if (first) n = FormatArc(part, 0, value / 40), n += FormatArc(part + n, '.', value % 40);
        else n = FormatArc(part, '.', value);
        // Reaching capacity exactly is already too much, as the NUL needs its own byte.
        if (used + n >= capacity) return false;
        std::memcpy(text + used, part, size_t(n) + 1);
        used += size_t(n);
        return true;
    };
    text[0] = 0;
    // Each arc is one base-128 group. A group led by 0x80 (a padded encoding)
    // or cut off by the end would otherwise read as some other identifier.
    unsigned long long value = 0;
    bool first = true, inGroup = false;
    for (uint32_t i = 0; i < oid->length; ++i) {
        const uint8_t byte = oid->content[i];
        if (!inGroup && byte == 0x80) return ERR_INVALID_DATA;
        // A value below 2^56 can take seven more bits without leaving 64.
        if (value >> 56) return ERR_INVALID_DATA;  // a group too long for any real identifier
        // The top bit says that more bytes follow: 0x86 0x48 is 6 * 128 + 72 = 840.
        value = value << 7 | (byte & 0x7F);
        inGroup = (byte & 0x80) != 0;
        if (inGroup) continue;
        if (!append(value, first)) return ERR_BUFFER_TOO_SMALL;
        first = false;
        value = 0;
    }
    return inGroup ? ERR_INVALID_DATA : WB_OK;
}

WBRESULT LookupAlgorithmOid(const DerNode* oid, uint32_t* algorithm, uint32_t* digest) {
    if (!algorithm || !digest) return ERR_INVALID_PARAMETER;
    char text[64];
    const WBRESULT r = OidToText(oid, text, sizeof text);
    // The identifiers in the table are far shorter than 64 characters, so a text that does not fit
    // cannot match. ERR_BUFFER_TOO_SMALL would speak of a buffer the caller never gave.
    if (r != WB_OK) return r == ERR_BUFFER_TOO_SMALL ? ERR_INVALID_DATA : r;
    for (const OidEntry& e : kOids) {
        if (std::strcmp(e.oid, text) == 0) {
            *algorithm = e.algorithm;
            *digest = e.digest;
            return WB_OK;
        }
    }
    return ERR_INVALID_DATA;
}

// An elliptic-curve key ends with its curve as the algorithm: 1.2.840.10045.2.1 with the parameter
// 1.2.840.10045.3.1.7 turns from 3 into 259.
WBRESULT ReadAlgorithmIdentifier(const DerNode* node, uint32_t* algorithm, uint32_t* digest) {
    if (!node || !algorithm || !digest) return ERR_INVALID_PARAMETER;
    if (node->tag != 0x30 || !node->firstChild) return ERR_INVALID_DATA;
    WBRESULT r = LookupAlgorithmOid(node->firstChild, algorithm, digest);
    if (r != WB_OK || *algorithm != DER_ALG_EC) return r;
    // An ECDSA signature identifier carries no parameters by definition: it
    // stays ECDSA. Only an elliptic-curve key needs its curve.
    if (*digest != 0) return WB_OK;
    const DerNode* curve = node->firstChild->nextSibling;
    // A key without a named curve is a success with algorithm 0; SplitTree and ReadPublicKeyInfo
    // each refuse that 0 themselves.
    if (!curve || curve->tag != 6) {
        *algorithm = 0;
        return WB_OK;
    }
    uint32_t curveDigest = 0;
    r = LookupAlgorithmOid(curve, algorithm, &curveDigest);
    if (r != WB_OK) return r;
    // Only a curve may stand there: any other identifier of the table
    // (RSA, a digest) would turn the key into something it is not.
    const bool curveNamed = *algorithm == DER_ALG_SM2 || (*algorithm & DER_ALG_NAMED_CURVE) != 0;
    // The digest has to be 0 as well, because the table also lists an SM2 signature under the
    // number 2, with SM3.
    if (curveNamed && curveDigest == 0) return WB_OK;
    *algorithm = 0;
    return ERR_INVALID_DATA;
}

WBRESULT ReadBitString(const DerNode* node, uint8_t* buffer, uint32_t* length) {
    if (!node || !length) return ERR_INVALID_PARAMETER;
    if (node->tag != 3 || node->constructed || node->length == 0) return ERR_INVALID_DATA;
    // The first content byte is no data: it tells how many low bits of the last byte are unused.
    const uint8_t unused = node->content[0];
    // At most 7 bits of a byte can be unused, and a string without data bytes has none to spare.
    if (unused > 7 || (node->length == 1 && unused != 0)) return ERR_INVALID_DATA;
    const uint32_t needed = node->length - 1;
    WBRESULT r = SizeNegotiated(node->content + 1, needed, buffer, length);
    // Clears the unused bits, so they cannot make equal strings differ: with 3 unused the mask is
    // 0xF8.
    if (r == WB_OK && needed) buffer[needed - 1] &= uint8_t(0xFF << unused);
    return r;
}

WBRESULT ReadPublicKeyInfo(const DerNode* node, DerPublicKey* key) {
    if (!node || !key) return ERR_INVALID_PARAMETER;
    if (node->tag != 0x30) return ERR_INVALID_DATA;
    uint32_t count = 0;
    // Called for the count alone; the ERR_BUFFER_TOO_SMALL it returns is expected.
    ListDerChildren(node, nullptr, &count);
    if (count < 2) return ERR_INVALID_DATA;
    if (count > 2) return ERR_BUFFER_TOO_SMALL;
    uint32_t algorithm = 0, digest = 0;
    WBRESULT r = ReadAlgorithmIdentifier(node->firstChild, &algorithm, &digest);
    if (r != WB_OK) return r;
    uint8_t bits[4096];
    uint32_t length = sizeof bits;
    if ((r = ReadBitString(node->firstChild->nextSibling, bits, &length)) != WB_OK) return r;
    *key = DerPublicKey();
    // The record is reset only once the algorithm and the bit string have been read; earlier
    // failures leave it untouched, later ones leave it partly filled.
    key->type = algorithm;
    if (algorithm == DER_ALG_RSA) {
        DerNode* tree = nullptr;
        const DerNode *modulus = nullptr, *exponent = nullptr;
        r = ReadIntegerPair(bits, length, &tree, &modulus, &exponent);
        const uint8_t *m = nullptr, *e = nullptr;
        // The lengths are those without the leading zero: a 2048-bit modulus gives 256, the
        // exponent 65537 gives 3 (0x01 0x00 0x01).
        if (r == WB_OK && (!IntegerValue(modulus, &m, &key->modulusLength) ||
                           !IntegerValue(exponent, &e, &key->exponentLength)))
            r = ERR_INVALID_DATA;
        // Values longer than the record are not stored; their lengths are.
        if (r == WB_OK && key->modulusLength <= 512 && key->modulusLength) std::memcpy(key->modulus, m, key->modulusLength);
        if (r == WB_OK && key->exponentLength <= 512 && key->exponentLength)
            std::memcpy(key->exponent, e, key->exponentLength);
        // m and e point into this tree, so both copies have to come first.
        FreeDerTree(tree);
        return r;
    }
    const uint32_t size = (algorithm == DER_ALG_SM2 || (algorithm & DER_ALG_NAMED_CURVE)) ? CurveCoordinateSize(algorithm)
                                                                                          : 0;
    // Only the uncompressed point passes: 0x04, then x, then y, which makes 2 * 32 + 1 = 65 bytes
    // on a 256-bit curve. Size 0 stops an algorithm that names no curve.
    if (!size || length != 2 * size + 1 || bits[0] != 0x04) return ERR_INVALID_DATA;
    key->coordinateSize = size;
    std::memcpy(key->x, bits + 1, size);
    std::memcpy(key->y, bits + 1 + size, size);
    return WB_OK;
}

WBRESULT ReadSignatureValue(const DerNode* node, uint32_t algorithm, uint8_t* buffer, uint32_t* length) {
    if (!node || !length) return ERR_INVALID_PARAMETER;
    uint8_t bits[1024];
    uint32_t bitLength = sizeof bits;
    WBRESULT r = ReadBitString(node, bits, &bitLength);
    // This shortage concerns the local buffer. Passed on, it would make the caller retry with a
    // larger one, to no effect.
    if (r != WB_OK) return r == ERR_BUFFER_TOO_SMALL ? ERR_INVALID_DATA : r;
    if (algorithm == DER_ALG_SM2) return ReadEcdsaPair(bits, bitLength, true, buffer, length);
    if (algorithm == DER_ALG_EC || (algorithm & DER_ALG_NAMED_CURVE))
        return ReadEcdsaPair(bits, bitLength, false, buffer, length);
    // Other signatures, RSA among them, are the bit string's bytes as they stand.
    return SizeNegotiated(bits, bitLength, buffer, length);
}

namespace {

DerSpan SpanOf(const DerNode* n) {
    DerSpan s;
    s.offset = n->offset;
    // Uses the header as encoded, not its shortest form, so the span covers exactly the bytes in
    // the input.
    s.length = n->encodedHeader + n->length;
    return s;
}

// The caller sets parts->mode beforehand: above 1 the signature is stored, and any value but 0
// includes the extensions. The signature is decoded in every mode, so an unreadable one fails the
// certificate. parts may be partly filled after a failure.
WBRESULT SplitTree(const DerNode* root, CertificateParts* parts) {
    const DerNode* tbs = Child(root, 0);
    const DerNode* signatureAlgorithm = Child(root, 1);
    const DerNode* signature = Child(root, 2);
    if (root->tag != 0x30 || !tbs || tbs->tag != 0x30 || !signatureAlgorithm || signatureAlgorithm->tag != 0x30 ||
        !signature)
        return ERR_INVALID_DATA;
    uint32_t algorithm = 0, digest = 0;
    WBRESULT r = ReadAlgorithmIdentifier(signatureAlgorithm, &algorithm, &digest);
    if (r != WB_OK) return r;
    if (algorithm == 0) return ERR_INVALID_DATA;
    uint8_t value[512];
    uint32_t valueLength = sizeof value;
    if ((r = ReadSignatureValue(signature, algorithm, value, &valueLength)) != WB_OK) return ERR_INVALID_DATA;
    if (parts->mode > 1) {
        parts->signatureAlgorithm = algorithm;
        parts->signatureDigest = digest;
        std::memcpy(parts->signatureValue, value, valueLength);
        parts->signatureLength = valueLength;
    }
    // version [0], serial, signature, issuer, validity, subject, key
    static const uint16_t tags[] = {0xA0, 0x02, 0x30, 0x30, 0x30, 0x30, 0x30};
    const DerNode* n = tbs->firstChild;
    const DerNode* items[7] = {};
    // All seven must be there in this order; a certificate without the version field is refused at
    // i = 0. Afterwards n stands on whatever follows the key.
    for (int i = 0; i < 7; ++i, n = n->nextSibling) {
        if (!n || n->tag != tags[i]) return ERR_INVALID_DATA;
        items[i] = n;
    }
    parts->serialNumber = SpanOf(items[1]);
    parts->issuer = SpanOf(items[3]);
    parts->validity = SpanOf(items[4]);
    parts->subject = SpanOf(items[5]);
    if ((r = ReadPublicKeyInfo(items[6], &parts->publicKey)) != WB_OK) return r;
    // 0xA3 is the context tag [3] of the extensions. With anything else behind the key, the span
    // is a default one.
    if (parts->mode) parts->extensions = n && n->tag == 0xA3 ? SpanOf(n) : DerSpan();
    return WB_OK;
}

}  // namespace

WBRESULT SplitCertificate(const uint8_t* bytes, uint32_t length, CertificateParts* parts) {
    if (!bytes || !length || !parts) return ERR_INVALID_PARAMETER;
    DerNode* root = nullptr;
    WBRESULT r = ParseDer(bytes, length, &root);
    if (r != WB_OK) return r;
    r = SplitTree(root, parts);
    // The spans count from the start of bytes, not from the tree, so they stay valid after this
    // for as long as the caller keeps those bytes.
    FreeDerTree(root);
    return r;
}
