#pragma once
#include <windows.h>
#include <cstdint>
#include <string>
#include <vector>

// Where an image of w×h pixels goes in an area: fitted images keep their size
// (or grow to the area's width with the fill flag), larger ones shrink to the
// width or the height, whichever binds; always aligned with the area's top.
RECT ComputeImagePlacement(const RECT& area, int imageWidth, int imageHeight, int fill);

// A decoded image: 32-bit BGRA rows, top-down, alpha premultiplied.
struct CDecodedImage {
    int width = 0;
    int height = 0;
    std::vector<uint32_t> pixels;
};
bool DecodePngFile(const wchar_t* path, CDecodedImage* image);
// Resamples with smoothing (area averaging when shrinking, bilinear when growing).
CDecodedImage ScaleImage(const CDecodedImage& source, int width, int height);

// Draws the logo file into a device context: PNG with alpha blending over
// what the context shows, anything else as a Windows bitmap.
class CImageDrawer {
public:
    bool DrawImageFile(HDC dc, const RECT& area, const wchar_t* path, int fill);
    bool DrawPngFile(HDC dc, const RECT& area, const wchar_t* path, int fill);
    bool DrawBitmapFile(HDC dc, const RECT& area, const wchar_t* path, int fill);
    bool DrawDecoded(HDC dc, const RECT& area, const CDecodedImage& image, int fill);

private:
    // The decoded logo is kept between paints while its file stays the same.
    std::wstring m_cachedPath;
    FILETIME m_cachedTime = {};
    CDecodedImage m_cached;
};
