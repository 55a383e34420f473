/*
 * Draws an image file into a rectangle, a PNG with its transparency and any other file as a
 * bitmap. A PNG is decoded by the system, premultiplied, placed, scaled here and blended; a bitmap
 * is placed by the same rule but stretched by GDI. The drawer keeps the last decoded PNG with its
 * path and write time, so drawing it again needs no decoding while both stay the same. Scaling and
 * blending rely on the premultiplied pixels that DecodePngFile delivers.
 */
#include "ImageDrawer.h"
#include "../support/Handles.h"
#include "../support/SafeString.h"
#include "../support/SystemInfo.h"
#include "../support/ComPtr.h"
#include <wincodec.h>
#include <cstdio>
#include <cstring>
#include <cwchar>

// Keeps the image's proportions, sets it at the top of the area and centres it from left to right.
RECT ComputeImagePlacement(const RECT& area, int w, int h, int fill) {
    const int W = area.right - area.left, H = area.bottom - area.top;
    RECT d = area;
    // Returns an empty rectangle, which DrawDecoded takes as nothing to draw, and keeps the
    // divisions below from meeting a zero.
    if (w <= 0 || h <= 0 || W <= 0 || H <= 0) {
        d.right = d.left;
        d.bottom = d.top;
        return d;
    }
    const double r = double(w) / h, R = double(W) / H;
    int dw, dh, left;
    if (w <= W && h <= H) {
        // Bit 0 of fill stretches a smaller image to the full width, and the height follows from
        // the width alone: 100 x 50 in 400 x 300 gives s = 4 and 400 x 200. Without the bit the
        // image keeps its size.
        const double s = (fill & 1) ? double(W) / w : 1.0;
        dw = int(w * s);
        dh = int(h * s);
        left = area.left + (W - dw) / 2;
    } else if (r > R) {
        // Too big and flatter than the area, so the width decides: 800 x 200 in 400 x 300 has r =
        // 4 against R = 1.33 and becomes 400 x 100.
        dw = W;
        dh = int(W / r);
        left = area.left;
    } else {
        // Here the height decides: 600 x 600 in 400 x 300 becomes 300 x 300 and starts (400 - 300)
        // * 0.5 = 50 from the left.
        dh = H;
        dw = int(H * r);
        left = area.left + int((W - H * r) * 0.5);
    }
    d.left = left;
    d.top = area.top;
    d.right = left + dw;
    d.bottom = area.top + dh;
    return d;
}

namespace {

// The system's image decoder (kept current by the system's updates; nothing of
// ours parses the file's bytes). Windows 7's first version of the factory,
// and the system's own PNG decoder only: no other format's or maker's code
// sees the file.
const CLSID kWicFactory = {0xcacaf262, 0x9370, 0x4615, {0xa1, 0x3b, 0x9f, 0x55, 0x39, 0xda, 0x4c, 0x0a}};
const CLSID kWicPngDecoder = {0x389ea17b, 0x5078, 0x4cde, {0xb6, 0xef, 0x25, 0xc1, 0x51, 0x75, 0xc7, 0x51}};
const GUID kWicBgra = {0x6fddc324, 0x4e03, 0x4bfe, {0xb1, 0x85, 0x3d, 0x77, 0x76, 0x8d, 0xc9, 0x0f}};
const unsigned char kPngSignature[8] = {0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a};
// A logo is a few hundred pixels wide: these bound what a file can make us allocate.
const UINT kMaxImageSide = 8192;
// Holds together with the side limit: an image 8192 wide may be at most 2048 high. At four bytes a
// pixel this is 64 MB.
const uint64_t kMaxImagePixels = 4096 * 4096;
// 64 MB, well inside a DWORD, so the casts of the length further down lose nothing.
const LONGLONG kMaxImageFile = 64 << 20;

bool ReadImageBytes(const wchar_t* path, std::vector<unsigned char>* bytes) {
    CFileHandle file(CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
    if (!file) return false;
    LARGE_INTEGER size;
    // The size is checked before the buffer is made, so a huge file costs no memory; an empty one
    // fails as well.
    if (!GetFileSizeEx(file.Get(), &size) || size.QuadPart <= 0 || size.QuadPart > kMaxImageFile) return false;
    bytes->resize(size_t(size.QuadPart));
    DWORD got = 0;
    return ReadFile(file.Get(), bytes->data(), DWORD(bytes->size()), &got, nullptr) && got == bytes->size();
}

// The first frame as 32-bit BGRA with straight alpha, at most kMaxImageSide on a side.
bool DecodeWithWic(std::vector<unsigned char>& bytes, CDecodedImage* image) {
    CComPtr<IWICImagingFactory> factory;
    if (FAILED(CoCreateInstance(kWicFactory, nullptr, CLSCTX_INPROC_SERVER, __uuidof(IWICImagingFactory),
                                factory.OutVoid())))
        return false;
    // The stream reads straight from bytes without a copy, so the buffer must stay alive and
    // unchanged until the decoder is done with it.
    CComPtr<IWICStream> stream;
    CComPtr<IWICBitmapDecoder> decoder;
    CComPtr<IWICBitmapFrameDecode> frame;
    CComPtr<IWICFormatConverter> converter;
    UINT w = 0, h = 0;
    if (bytes.size() < sizeof kPngSignature || std::memcmp(bytes.data(), kPngSignature, sizeof kPngSignature) != 0)
        return false;
    if (FAILED(factory->CreateStream(stream.Out())) ||
        FAILED(stream->InitializeFromMemory(bytes.data(), DWORD(bytes.size()))) ||
        FAILED(CoCreateInstance(kWicPngDecoder, nullptr, CLSCTX_INPROC_SERVER, __uuidof(IWICBitmapDecoder),
                                decoder.OutVoid())) ||
        FAILED(decoder->Initialize(stream.Get(), WICDecodeMetadataCacheOnDemand)) ||
        FAILED(decoder->GetFrame(0, frame.Out())) || FAILED(frame->GetSize(&w, &h)))
        return false;
    // Checked before the pixels are allocated. With both sides at most 8192, the casts to int and
    // w * 4 below stay in range.
    if (w == 0 || h == 0 || w > kMaxImageSide || h > kMaxImageSide || uint64_t(w) * h > kMaxImagePixels) return false;
    if (FAILED(factory->CreateFormatConverter(converter.Out())) ||
        FAILED(converter->Initialize(frame.Get(), kWicBgra, WICBitmapDitherTypeNone, nullptr, 0.0,
                                     WICBitmapPaletteTypeCustom)))
        return false;
    image->width = int(w);
    image->height = int(h);
    image->pixels.assign(size_t(w) * h, 0);
    // Rows follow each other without padding, so a row takes w * 4 bytes and one uint32_t is one
    // pixel.
    return SUCCEEDED(converter->CopyPixels(nullptr, w * 4, UINT(image->pixels.size() * 4),
                                           reinterpret_cast<BYTE*>(image->pixels.data())));
}

}  // namespace

bool DecodePngFile(const wchar_t* path, CDecodedImage* image) {
    std::vector<unsigned char> bytes;
    if (!ReadImageBytes(path, &bytes)) return false;
    // COM has to be ready before DecodeWithWic creates its objects; they are released when that
    // function returns, while com still exists.
    CComInit com;
    if (!com.Ok()) return false;
    // Decoding goes into a local, so *image stays as it was on failure.
    CDecodedImage decoded;
    if (!DecodeWithWic(bytes, &decoded)) return false;
    for (uint32_t& p : decoded.pixels) {  // premultiply for AlphaBlend
        const uint32_t a = p >> 24;
        // Adding 127 rounds the division to the nearest whole number: 200 at alpha 128 gives
        // (25600 + 127) / 255 = 100. No colour ends up above its alpha, as AlphaBlend requires.
        const uint32_t b = ((p & 0xFF) * a + 127) / 255, g = (((p >> 8) & 0xFF) * a + 127) / 255,
                       r = (((p >> 16) & 0xFF) * a + 127) / 255;
        p = a << 24 | r << 16 | g << 8 | b;
    }
    *image = std::move(decoded);
    return true;
}

namespace {

// Sample of a premultiplied image at a fractional position (bilinear).
uint32_t Bilinear(const CDecodedImage& s, double x, double y) {
    // Positions outside the image are pulled to its edge. Doubling a width asks for x = 0.5 * 0.5
    // - 0.5 = -0.25 at the first pixel, which becomes 0.
    x = x < 0 ? 0 : (x > s.width - 1 ? s.width - 1 : x);
    y = y < 0 ? 0 : (y > s.height - 1 ? s.height - 1 : y);
    const int x0 = int(x), y0 = int(y);
    // The last column and row serve as their own neighbours, so no index leaves the image.
    const int x1 = x0 + 1 < s.width ? x0 + 1 : x0, y1 = y0 + 1 < s.height ? y0 + 1 : y0;
    const double fx = x - x0, fy = y - y0;
    const uint32_t p[4] = {s.pixels[size_t(y0) * s.width + x0], s.pixels[size_t(y0) * s.width + x1],
                           s.pixels[size_t(y1) * s.width + x0], s.pixels[size_t(y1) * s.width + x1]};
    // The weights add up to 1: fx = 0.25 and fy = 0 give 0.75, 0.25, 0 and 0.
    const double w[4] = {(1 - fx) * (1 - fy), fx * (1 - fy), (1 - fx) * fy, fx * fy};
    uint32_t out = 0;
    for (int shift = 0; shift < 32; shift += 8) {
        double v = 0;
        for (int i = 0; i < 4; ++i) v += w[i] * ((p[i] >> shift) & 0xFF);
        out |= uint32_t(v + 0.5 > 255 ? 255 : v + 0.5) << shift;
    }
    return out;
}

// Average of the source pixels that one destination pixel covers.
uint32_t AreaAverage(const CDecodedImage& s, double x0, double y0, double x1, double y1) {
    // Pixels touched only in part count in full. From x0 = 1.5 to x1 = 3, ix0 is 1 and ix1 is
    // int(3.999) = 3, so columns 1 and 2 are averaged.
    const int ix0 = int(x0), iy0 = int(y0);
    int ix1 = int(x1 + 0.999), iy1 = int(y1 + 0.999);
    if (ix1 > s.width) ix1 = s.width;
    if (iy1 > s.height) iy1 = s.height;
    double sum[4] = {0, 0, 0, 0}, total = 0;
    for (int y = iy0; y < iy1; ++y)
        for (int x = ix0; x < ix1; ++x) {
            const uint32_t p = s.pixels[size_t(y) * s.width + x];
            // Fully transparent pixels are 0 in all channels after premultiplying, so they lower
            // the alpha without mixing in a hidden colour.
            for (int c = 0; c < 4; ++c) sum[c] += (p >> (8 * c)) & 0xFF;
            total += 1;
        }
    uint32_t out = 0;
    for (int c = 0; c < 4; ++c) out |= uint32_t(total ? sum[c] / total + 0.5 : 0) << (8 * c);
    return out;
}

}  // namespace

CDecodedImage ScaleImage(const CDecodedImage& s, int width, int height) {
    CDecodedImage d;
    if (width <= 0 || height <= 0 || s.width <= 0 || s.height <= 0) return d;
    d.width = width;
    d.height = height;
    d.pixels.resize(size_t(width) * height);
    // Source pixels per target pixel. Above 1 in either direction the image shrinks and areas are
    // averaged, since four samples would miss pixels in between: 300 to 100 gives 3, so a target
    // pixel covers three columns. Otherwise the 0.5 terms below line up the pixel centres.
    const double sx = double(s.width) / width, sy = double(s.height) / height;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            d.pixels[size_t(y) * width + x] = (sx > 1 || sy > 1)
                ? AreaAverage(s, x * sx, y * sy, (x + 1) * sx, (y + 1) * sy)
                : Bilinear(s, (x + 0.5) * sx - 0.5, (y + 0.5) * sy - 0.5);
    return d;
}

bool CImageDrawer::DrawImageFile(HDC dc, const RECT& area, const wchar_t* path, int fill) {
    const size_t n = path ? wcslen(path) : 0;
    wchar_t ext[4] = L"";
    // Looks at the last three characters only, in any letter case; a shorter path leaves ext empty
    // and takes the bitmap route.
    if (n >= 3) SafeCopyW(ext, 4, path + n - 3);
    CharUpperW(ext);
    return wcscmp(ext, L"PNG") == 0 ? DrawPngFile(dc, area, path, fill) : DrawBitmapFile(dc, area, path, fill);
}

bool CImageDrawer::DrawPngFile(HDC dc, const RECT& area, const wchar_t* path, int fill) {
    WIN32_FILE_ATTRIBUTE_DATA info;
    if (!GetFileAttributesExW(path, GetFileExInfoStandard, &info)) return false;
    // A file rewritten under the same name is noticed by its write time. The cache changes only
    // after a successful decode, so a failure leaves the earlier image in place.
    if (m_cachedPath != path || CompareFileTime(&m_cachedTime, &info.ftLastWriteTime) != 0) {
        CDecodedImage decoded;
        if (!DecodePngFile(path, &decoded)) return false;
        m_cached = std::move(decoded);
        m_cachedPath = path;
        m_cachedTime = info.ftLastWriteTime;
    }
    return DrawDecoded(dc, area, m_cached, fill);
}

bool CImageDrawer::DrawDecoded(HDC dc, const RECT& area, const CDecodedImage& image, int fill) {
    const RECT d = ComputeImagePlacement(area, image.width, image.height, fill);
    const int w = d.right - d.left, h = d.bottom - d.top;
    // A very flat image can shrink to nothing: 8192 x 1 in a width of 400 gives a height of
    // int(0.05) = 0.
    if (w <= 0 || h <= 0) return false;
    const CDecodedImage scaled = ScaleImage(image, w, h);
    BITMAPINFO bi;
    std::memset(&bi, 0, sizeof bi);
    bi.bmiHeader.biSize = sizeof bi.bmiHeader;
    bi.bmiHeader.biWidth = w;
    bi.bmiHeader.biHeight = -h;  // top-down
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    bi.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    HBITMAP bitmap = CreateDIBSection(dc, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
    if (!bitmap) return false;
    // Rows of 32-bit pixels need no padding in a DIB, so scaled, being w by h, fits in one copy.
    std::memcpy(bits, scaled.pixels.data(), scaled.pixels.size() * 4);
    HDC memory = CreateCompatibleDC(dc);
    HGDIOBJ old = SelectObject(memory, bitmap);
    // msimg32 is not always loaded from the system folder: it is looked up there.
    typedef BOOL(WINAPI * AlphaBlendFn)(HDC, int, int, int, int, HDC, int, int, int, int, BLENDFUNCTION);
    auto alphaBlend = reinterpret_cast<AlphaBlendFn>(reinterpret_cast<void*>(GetSystemProc(L"msimg32.dll", "AlphaBlend")));
    // The 255 adds no fading of its own; AC_SRC_ALPHA uses each pixel's alpha and expects
    // premultiplied colours.
    BLENDFUNCTION blend = {AC_SRC_OVER, 0, 255, AC_SRC_ALPHA};
    const bool drawn = alphaBlend && alphaBlend(dc, d.left, d.top, w, h, memory, 0, 0, w, h, blend);
    // The bitmap must be out of the device context before DeleteObject can free it.
    SelectObject(memory, old);
    DeleteDC(memory);
    DeleteObject(bitmap);
    return drawn;
}

bool CImageDrawer::DrawBitmapFile(HDC dc, const RECT& area, const wchar_t* path, int fill) {
    // Zero for both sizes loads the bitmap in its own size, which the placement below needs.
    HBITMAP bitmap = static_cast<HBITMAP>(LoadImageW(nullptr, path, IMAGE_BITMAP, 0, 0, LR_LOADFROMFILE));
    if (!bitmap) return false;
    BITMAP info;
    std::memset(&info, 0, sizeof info);
    GetObjectW(bitmap, sizeof info, &info);
    HDC memory = CreateCompatibleDC(dc);
    HGDIOBJ old = SelectObject(memory, bitmap);
    // HALFTONE averages source pixels when shrinking, where the default mode would drop lines.
    SetStretchBltMode(dc, HALFTONE);
    const RECT d = ComputeImagePlacement(area, info.bmWidth, info.bmHeight, fill);
    StretchBlt(dc, d.left, d.top, d.right - d.left, d.bottom - d.top, memory, 0, 0, info.bmWidth, info.bmHeight,
               SRCCOPY);
    SelectObject(memory, old);
    DeleteDC(memory);
    DeleteObject(bitmap);
    return true;
}
