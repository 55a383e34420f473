// Fuzzes the certificate reader: the DER parser, the algorithm table, the key
// and signature readers and the splitter in its fullest mode.
#include "support/DerReader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 0xFFFFFFFFu) return 0;
    static CertificateParts parts;
    parts = CertificateParts();
    parts.mode = 2;
    SplitCertificate(data, uint32_t(size), &parts);
    return 0;
}
