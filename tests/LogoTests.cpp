/*
 * Checks where a logo image lands in its area, how a PNG file is decoded, and which pixels appear
 * once an image file is drawn. The drawing and decoding tests write small files, held here as
 * bytes, into a TempDir and pass on their paths. Drawn results go to a Canvas, a bitmap in memory
 * read back with At, so no window is needed. The expected colours follow from TestPng and
 * TestBitmap, so a change there must be carried into the tests.
 */
#include <gtest/gtest.h>
#include <windows.h>
#include <cstring>
#include <string>
#include "TestUtil.h"
#include "app/ImageDrawer.h"

using namespace wbtest;

TEST(LogoPlacement, Table) {
    const RECT area = {0, 0, 480, 105};
    // With fill set, 600x100 takes the full width and a height in proportion, 100 * 480 / 600 =
    // 80. 300x300 does not fit and would come out 480 high that way, so it takes the height of 105
    // and is centred: (480 - 105) / 2 = 187, rounded down.
    const struct { int w, h, fill; RECT want; } cases[] = {
        {240, 40, 1, {0, 0, 480, 80}},     // fits: grows to the width
        {600, 100, 1, {0, 0, 480, 80}},    // relatively wider: full width
        {300, 300, 1, {187, 0, 292, 105}}, // relatively taller: full height, centred
        {100, 50, 0, {190, 0, 290, 50}},   // fits, no fill: natural size, centred
        {120, 70, 1, {0, 0, 480, 280}},    // fits but taller in shape: grows below the area
        {960, 210, 1, {0, 0, 480, 105}},   // same shape, larger: the height rule
    };
    for (const auto& c : cases) {
        const RECT d = ComputeImagePlacement(area, c.w, c.h, c.fill);
        EXPECT_EQ(d.left, c.want.left) << c.w << "x" << c.h;
        EXPECT_EQ(d.top, c.want.top) << c.w << "x" << c.h;
        EXPECT_EQ(d.right, c.want.right) << c.w << "x" << c.h;
        EXPECT_EQ(d.bottom, c.want.bottom) << c.w << "x" << c.h;
    }
    // An area away from the origin shows that its offsets are added: 10 + 187 = 197 on the left.
    const RECT shifted = {10, 5, 490, 110};
    const RECT d = ComputeImagePlacement(shifted, 300, 300, 1);
    EXPECT_EQ(d.left, 197);
    EXPECT_EQ(d.top, 5);
}

namespace {

// A 4×2 RGBA PNG: opaque red, transparent, half-transparent blue, opaque green; a transparent row.
// (Written out as bytes: the tests have no image writer.)
std::string TestPng() {
    static const char bytes[] =
        "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x04\x00\x00\x00\x02"
        "\x08\x06\x00\x00\x00\x7f\xa8\x7d\x63\x00\x00\x00\x16\x49\x44\x41\x54\x78\xda\x63\xf8\xcf\xc0\x00"
        "\x44\x20\xf0\xbf\x01\xc8\x82\xb2\x91\x00\x00\x86\xa6\x05\x7c\xd5\xc7\x9d\xbd\x00\x00\x00\x00\x49"
        "\x45\x4e\x44\xae\x42\x60\x82";
    return std::string(bytes, sizeof bytes - 1);
}

// A 2x1 24-bit bitmap file: blue then red, the row padded to 4 bytes.
std::string TestBitmap() {
    // Pixels are stored blue, green, red. Two of them take 6 bytes, and two zeros bring the row to
    // 8.
    const unsigned char pixels[8] = {255, 0, 0, 0, 0, 255, 0, 0};
    BITMAPFILEHEADER fh = {};
    BITMAPINFOHEADER ih = {};
    ih.biSize = sizeof ih;
    ih.biWidth = 2;
    ih.biHeight = 1;
    ih.biPlanes = 1;
    ih.biBitCount = 24;
    fh.bfType = 0x4D42;
    // The pixels follow the two headers directly, at 14 + 40 = 54, so the appends below must keep
    // that order.
    fh.bfOffBits = sizeof fh + sizeof ih;
    fh.bfSize = fh.bfOffBits + sizeof pixels;
    std::string bmp(reinterpret_cast<char*>(&fh), sizeof fh);
    bmp.append(reinterpret_cast<char*>(&ih), sizeof ih);
    bmp.append(reinterpret_cast<const char*>(pixels), sizeof pixels);
    return bmp;
}

// A 32-bit DIB section filled with one colour, as a device context.
struct Canvas {
    HDC dc = nullptr;
    HBITMAP bitmap = nullptr;
    HGDIOBJ old = nullptr;
    uint32_t* bits = nullptr;
    int width, height;
    Canvas(int w, int h, COLORREF fill) : width(w), height(h) {
        BITMAPINFO bi = {};
        bi.bmiHeader.biSize = sizeof bi.bmiHeader;
        bi.bmiHeader.biWidth = w;
        // A negative height puts the top row first in memory, so At finds row y at y * width;
        // 32-bit rows need no padding.
        bi.bmiHeader.biHeight = -h;
        bi.bmiHeader.biPlanes = 1;
        bi.bmiHeader.biBitCount = 32;
        dc = CreateCompatibleDC(nullptr);
        bitmap = CreateDIBSection(dc, &bi, DIB_RGB_COLORS, reinterpret_cast<void**>(&bits), nullptr, 0);
        old = SelectObject(dc, bitmap);
        RECT all = {0, 0, w, h};
        HBRUSH brush = CreateSolidBrush(fill);
        FillRect(dc, &all, brush);
        DeleteObject(brush);
        GdiFlush();
    }
    ~Canvas() {
        // The bitmap has to leave the device context before it is deleted, as GDI does not delete
        // a selected bitmap.
        SelectObject(dc, old);
        DeleteObject(bitmap);
        DeleteDC(dc);
    }
    // Gives a pixel as 0xRRGGBB, the reverse of a COLORREF's order: a fill of RGB(1, 2, 3) reads
    // as 0x010203. GDI may batch its calls, so the flush comes before the bits are read.
    uint32_t At(int x, int y) {
        GdiFlush();
        return bits[y * width + x] & 0xFFFFFF;
    }
};

}  // namespace

TEST(LogoPng, DecodesToPremultipliedPixels) {
    TempDir dir;
    ASSERT_TRUE(WriteFileBytes(dir / L"logo.png", TestPng()));
    CDecodedImage image;
    ASSERT_TRUE(DecodePngFile((dir / L"logo.png").c_str(), &image));
    ASSERT_EQ(image.width, 4);
    ASSERT_EQ(image.height, 2);
    EXPECT_EQ(image.pixels[0], 0xFFFF0000u);
    EXPECT_EQ(image.pixels[1], 0u);
    EXPECT_EQ(image.pixels[2], 0x80000080u) << "blue premultiplied by its alpha";
    EXPECT_EQ(image.pixels[3], 0xFF00FF00u);
    ASSERT_TRUE(WriteFileBytes(dir / L"bad.png", "not a png"));
    EXPECT_FALSE(DecodePngFile((dir / L"bad.png").c_str(), &image));
    // Only the PNG decoder reads a logo: another format's file named .png is refused.
    ASSERT_TRUE(WriteFileBytes(dir / L"bitmap.png", TestBitmap()));
    EXPECT_FALSE(DecodePngFile((dir / L"bitmap.png").c_str(), &image));
    EXPECT_FALSE(DecodePngFile((dir / L"missing.png").c_str(), &image));
}

TEST(LogoPng, TransparentPixelsShowTheBackground) {
    TempDir dir;
    const std::wstring path = dir / L"Logo.PNG";
    ASSERT_TRUE(WriteFileBytes(path, TestPng()));
    const COLORREF pink = RGB(255, 0, 255);
    Canvas canvas(16, 16, pink);
    CImageDrawer drawer;
    const RECT area = {0, 0, 8, 4};
    ASSERT_TRUE(drawer.DrawImageFile(canvas.dc, area, path.c_str(), 1));  // 4x2 grows to 8x4
    EXPECT_EQ(canvas.At(0, 0), 0xFF0000u) << "opaque red";
    EXPECT_EQ(canvas.At(7, 0), 0x00FF00u) << "opaque green";
    EXPECT_EQ(canvas.At(1, 3), 0xFF00FFu) << "transparent: the background, not black or white";
    EXPECT_EQ(canvas.At(12, 12), 0xFF00FFu) << "outside the placement";
    // Column 5 comes from source column 2, the half-transparent blue. Over the background, blue
    // comes to 128 + 127 = 255 and red to 127; the bounds leave room around these values.
    const uint32_t half = canvas.At(5, 0);
    EXPECT_GT(half & 0xFF, 0x80u) << "half blue over pink keeps much blue";
    EXPECT_LT((half >> 16) & 0xFF, 0xC0u) << "and loses red";
}

TEST(LogoPng, MissingOrBrokenFilesDrawNothing) {
    TempDir dir;
    Canvas canvas(8, 8, RGB(1, 2, 3));
    CImageDrawer drawer;
    const RECT area = {0, 0, 8, 8};
    EXPECT_FALSE(drawer.DrawImageFile(canvas.dc, area, (dir / L"none.png").c_str(), 1));
    ASSERT_TRUE(WriteFileBytes(dir / L"junk.bmp", "junk"));
    EXPECT_FALSE(drawer.DrawImageFile(canvas.dc, area, (dir / L"junk.bmp").c_str(), 1));
    EXPECT_EQ(canvas.At(4, 4), 0x010203u);
}

TEST(LogoBitmap, DrawsABitmapScaled) {
    TempDir dir;
    ASSERT_TRUE(WriteFileBytes(dir / L"logo.bmp", TestBitmap()));
    Canvas canvas(8, 8, RGB(0, 0, 0));
    CImageDrawer drawer;
    const RECT area = {0, 0, 8, 8};
    // The 2x1 image takes the width of 8 and a height of 1 * 8 / 2 = 4, so rows 4 to 7 keep the
    // background.
    ASSERT_TRUE(drawer.DrawImageFile(canvas.dc, area, (dir / L"logo.bmp").c_str(), 1));  // grows to 8x4
    EXPECT_EQ(canvas.At(0, 0), 0x0000FFu);
    EXPECT_EQ(canvas.At(7, 3), 0xFF0000u);
    EXPECT_EQ(canvas.At(3, 6), 0u) << "below the placement";
}
