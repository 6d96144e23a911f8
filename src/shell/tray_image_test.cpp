/*
 * Checks the PNG to ICO conversion, the reading back of the PNG inside the ICO, the choice between
 * embedded image and file, and the search order for that file. Source images are built by
 * testpng::Make from a function of the pixel position, and results are decoded by testpng::Read,
 * so the conversion tests can compare single pixels. Unique codes the position into the colour,
 * which makes a pixel sampled from the wrong place show up as a mismatch.
 */
#include "shell/tray_image.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/files.h"
#include "shell/testing/test_png.h"
#include "tests/support/temp_home.h"

namespace kelvanto::shell {
namespace {

namespace fs = std::filesystem;
using testpng::Rgba;

// Reads four bytes, lowest first, starting from the highest address so that each shift makes room
// for the next lower byte: 16 00 00 00 in hex gives 22. The caller must see to it that at + 4
// stays within the string, since operator[] does not check.
uint32_t LE32(const std::string& b, size_t at) {
  uint32_t v = 0;
  // The cast to uint8_t comes before the OR: a plain char above 0x7f may be negative and would set
  // all the upper bits.
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(b[at + static_cast<size_t>(i)]);
  return v;
}

// A colour that tells every pixel of a 512 x 512 source apart.
Rgba Unique(int x, int y) {
  // Red and green hold the low eight bits of x and y, blue the ninth bit of each. At (300, 17)
  // that is red 44, green 17, blue 16 and alpha 128 + 317 % 127 = 191. Alpha stays within 128 to
  // 254.
  return {static_cast<uint8_t>(x & 0xff), static_cast<uint8_t>(y & 0xff),
          static_cast<uint8_t>(((x >> 8) << 4) | (y >> 8)), static_cast<uint8_t>(128 + (x + y) % 127)};
}

TEST(PngBytesToIco, HeaderAndDirectoryForAnyImage) {
  struct Case {
    int w, h;
    bool alpha;
  };
  // The cases cover a single pixel, enlarging, a source that is wide, flat and without alpha, and
  // one that already has the target size.
  for (const Case& c : {Case{1, 1, true}, Case{16, 16, true}, Case{300, 17, false}, Case{256, 256, true}}) {
    SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h);
    auto ico = pngBytesToICO(testpng::Make(c.w, c.h, Unique, c.alpha));
    ASSERT_TRUE(ico) << ico.error().text();
    // The length is given because the literal holds zero bytes; without it the string would end at
    // the first one and be empty.
    const std::string head("\x00\x00\x01\x00\x01\x00\x00\x00\x00\x00\x01\x00\x20\x00", 14);
    EXPECT_EQ(ico->substr(0, 14), head);
    // The entry's size field must cover everything behind the 22 header bytes, and the offset
    // field after it must point at the first of them.
    EXPECT_EQ(LE32(*ico, 14), ico->size() - 22);
    EXPECT_EQ(LE32(*ico, 18), 22u);
    auto img = testpng::Read(std::string_view(*ico).substr(22));
    EXPECT_EQ(img.width, 256);
    EXPECT_EQ(img.height, 256);
    EXPECT_EQ(img.channels, 4);
    auto data = IcoPngData(*ico);
    ASSERT_TRUE(data);
    EXPECT_EQ(data->size(), ico->size() - 22);
  }
}

TEST(PngBytesToIco, SmallImageRepeatsEachPixel16Times) {
  auto ico = pngBytesToICO(testpng::Make(16, 16, Unique));
  ASSERT_TRUE(ico) << ico.error().text();
  auto img = testpng::Read(std::string_view(*ico).substr(22));
  ASSERT_EQ(img.width, 256);
  // Each source pixel fills a 16 x 16 block: output x = 37 reads source x = 16 * 37 / 256 = 2, the
  // same as 37 / 16.
  for (int y = 0; y < 256; ++y)
    for (int x = 0; x < 256; ++x)
      ASSERT_EQ(img.at(x, y), Unique(x / 16, y / 16)) << "at " << x << "," << y;
}

TEST(PngBytesToIco, LargeImageTakesEverySecondPixelFromTheOrigin) {
  auto ico = pngBytesToICO(testpng::Make(512, 512, Unique));
  ASSERT_TRUE(ico) << ico.error().text();
  auto img = testpng::Read(std::string_view(*ico).substr(22));
  ASSERT_EQ(img.width, 256);
  // Here the source step is 512 / 256 = 2, so output x = 255 reads source x = 510, and odd source
  // columns and rows are not used.
  for (int y = 0; y < 256; ++y)
    for (int x = 0; x < 256; ++x) ASSERT_EQ(img.at(x, y), Unique(2 * x, 2 * y)) << "at " << x << "," << y;
}

TEST(PngBytesToIco, OpaqueSourceWithoutAlphaGivesOpaquePixels) {
  // The colour function returns alpha 0, but the PNG is written without an alpha channel, so the
  // expected pixels are fully opaque.
  auto ico = pngBytesToICO(testpng::Make(3, 2, [](int x, int y) {
    return Rgba{static_cast<uint8_t>(10 * x), static_cast<uint8_t>(20 * y), 7, 0};
  }, /*alpha=*/false));
  ASSERT_TRUE(ico) << ico.error().text();
  auto img = testpng::Read(std::string_view(*ico).substr(22));
  // Column 255 maps to source x = 3*255/256 = 2, row 255 to y = 1.
  EXPECT_EQ(img.at(255, 255), (Rgba{20, 20, 7, 255}));
  EXPECT_EQ(img.at(0, 0), (Rgba{0, 0, 7, 255}));
}

TEST(PngBytesToIco, RefusesWhatIsNotAWholePng) {
  std::string png = testpng::Make(8, 8, Unique);
  // Text, nothing at all and a PNG cut in half must all fail in the decoding step, which the
  // error's prefix shows.
  for (const std::string& bad : {std::string("hello"), std::string(), png.substr(0, png.size() / 2)}) {
    auto ico = pngBytesToICO(bad);
    ASSERT_FALSE(ico);
    EXPECT_TRUE(ico.error().text().starts_with("png: decode")) << ico.error().text();
  }
}

TEST(IcoPngData, RefusesDataOutsideTheFile) {
  auto ico = pngBytesToICO(testpng::Make(4, 4, Unique));
  ASSERT_TRUE(ico);
  // 21 bytes is one less than the header and directory entry need, so the fields cannot all be
  // read.
  EXPECT_FALSE(IcoPngData(ico->substr(0, 21)));
  EXPECT_FALSE(IcoPngData(ico->substr(0, ico->size() - 1)));  // size runs past the end
  std::string not_png = *ico;
  // Byte 22 is the first byte of the PNG data. Changing it spoils the PNG signature while size and
  // offset stay valid, so only a look at the data itself can refuse this.
  not_png[22] = 'X';
  EXPECT_FALSE(IcoPngData(not_png));
}

TEST(LoadTrayIconBytes, EmbeddedImageWinsOverTheFile) {
  testing::TempDir dir;
  std::string embedded = testpng::Make(2, 2, Unique);
  // The file does not exist, so this succeeds only if its absence does not matter once an embedded
  // image is given.
  auto from_embedded = loadTrayIconBytes(dir.path() / "missing.png", embedded);
  ASSERT_TRUE(from_embedded) << from_embedded.error().text();
  // Comparing whole results relies on the same PNG giving the same ICO bytes on every conversion.
  EXPECT_EQ(*from_embedded, *pngBytesToICO(embedded));

  auto missing = loadTrayIconBytes(dir.path() / "missing.png", "");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().text().find("missing.png"), std::string::npos) << missing.error().text();

  std::string file_png = testpng::Make(5, 5, Unique);
  ASSERT_TRUE(base::WriteFile(dir.path() / "icon.png", file_png));
  auto from_file = loadTrayIconBytes(dir.path() / "icon.png", "");
  ASSERT_TRUE(from_file);
  EXPECT_EQ(*from_file, *pngBytesToICO(file_png));
}

TEST(ResolveTrayIconPath, FirstExistingCandidateWins) {
  testing::TempDir root;
  const fs::path cwd = root.path() / "work";
  const fs::path exe = root.path() / "app" / "bin";
  fs::create_directories(cwd);
  fs::create_directories(exe);
  // The content is no PNG, as the search asks only whether a file exists. A failed ASSERT returns
  // from the lambda alone; the test is marked failed but goes on.
  auto touch = [](const fs::path& p) {
    fs::create_directories(p.parent_path());
    ASSERT_TRUE(base::WriteFile(p, "x"));
  };

  EXPECT_EQ(resolveTrayIconPath(cwd, exe), fs::path("./assets/icon.png"));

  // Candidates created from the last to the first: each newly created one takes over.
  touch(root.path() / "app" / "build" / "appicon.png");
  // Paths compare element by element as text, so a result still holding "bin/.." would not be
  // equal: the ".." must have been resolved.
  EXPECT_EQ(resolveTrayIconPath(cwd, exe), root.path() / "app" / "build" / "appicon.png");
  touch(root.path() / "app" / "Resources" / "assets" / "icon.png");
  EXPECT_EQ(resolveTrayIconPath(cwd, exe), root.path() / "app" / "Resources" / "assets" / "icon.png");
  touch(exe / "assets" / "icon.png");
  EXPECT_EQ(resolveTrayIconPath(cwd, exe), exe / "assets" / "icon.png");
  touch(cwd / "build" / "appicon.png");
  EXPECT_EQ(resolveTrayIconPath(cwd, exe), cwd / "build" / "appicon.png");
  // The first two candidates, with and without "./", name this same file, so one file stands for
  // both.
  touch(cwd / "assets" / "icon.png");
  EXPECT_EQ(resolveTrayIconPath(cwd, exe), cwd / "assets" / "icon.png");
  EXPECT_TRUE(resolveTrayIconPath(cwd, exe).is_absolute());
}

TEST(ResolveTrayIconPath, UnknownExecutableFolderIsNotTheWorkingFolder) {
  testing::TempDir root;
  testing::TempDir elsewhere;
  const fs::path cwd = root.path();
  // With no executable folder, a file relative to the process's own folder must not count.
  fs::create_directories(elsewhere.path() / "assets");
  ASSERT_TRUE(base::WriteFile(elsewhere.path() / "assets" / "icon.png", "x"));
  const fs::path old = fs::current_path();
  fs::current_path(elsewhere.path());
  // An empty folder joined with "assets/icon.png" is a relative path, which exists from the folder
  // just entered. The working folder belongs to the whole process, so it is put back before the
  // result is checked.
  fs::path got = resolveTrayIconPath(cwd, fs::path());
  fs::current_path(old);
  EXPECT_EQ(got, fs::path("./assets/icon.png"));
}

}  // namespace
}  // namespace kelvanto::shell
