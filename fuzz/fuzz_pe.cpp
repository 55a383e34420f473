// Fuzzes the PE reader: headers, sections and the resource tree, read in
// place and copied; for small inputs also the rewrite with a package, whose
// output must read back.
#include "PeResources.h"
#include <cstdlib>
#include <string>

namespace {

const char kPackage[] = "package";

void CheckInPlace(const wbpe::ResourceTree& tree, size_t size) {
    // Whatever is read in place lies inside the input.
    for (const auto& type : tree)
        for (const auto& name : type.second)
            for (const auto& lang : name.second)
                if (lang.second.size && lang.second.fileOffset + lang.second.size > size) std::abort();
}

void CheckRewrite(const wbpe::PeImage& image, wbpe::ResourceTree tree) {
    auto& languages = tree[wbpe::ResourceKey::Id(256)][wbpe::ResourceKey::Id(170)];
    languages.clear();
    wbpe::ResourceData& package = languages[2052];
    package.source = wbpe::ResourceData::Source::Stream;
    package.size = sizeof kPackage - 1;
    const wbpe::StreamSource stream = [](const wbpe::ResourceData& d, const wbpe::ByteSink& sink) {
        return sink(kPackage, d.size);
    };
    std::string out, problem;
    const wbpe::ByteSink append = [&out](const void* b, size_t n) {
        out.append(static_cast<const char*>(b), n);
        return true;
    };
    if (!image.WriteWithResources(tree, stream, append, &problem)) return;
    wbpe::PeImage again;
    wbpe::ResourceTree back;
    if (!again.Parse(out, &problem) || !again.ReadResources(&back, &problem)) std::abort();
    const auto* found = wbpe::FindLanguages(back, 256, 170);
    if (!found || found->size() != 1 || found->begin()->second.bytes != kPackage) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    wbpe::PeImage image;
    std::string problem;
    if (!image.ParseView(reinterpret_cast<const char*>(data), size, &problem)) return 0;
    if (image.ExtentInFile() > size) std::abort();
    wbpe::ResourceTree inPlace, copied;
    const bool read = image.ReadResources(&inPlace, &problem, false);
    if (read) CheckInPlace(inPlace, size);
    const bool copiedToo = image.ReadResources(&copied, &problem, true);
    if (size > (64 << 10)) return 0;  // keep each run short
    if (read) CheckRewrite(image, inPlace);
    if (copiedToo) {
        std::string out;
        image.WithResources(copied, &out, &problem);
    }
    return 0;
}
