#include "sober/mods/crosshair.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/gif.h"
#include "support/temp_dir.h"

namespace kv::sober {
namespace {

namespace fs = std::filesystem;
using config::CrosshairConfig;
using config::CrosshairStyle;
using platform::Image;

CrosshairConfig plain(CrosshairStyle style, std::uint32_t size, std::uint32_t thickness, std::uint32_t gap) {
  CrosshairConfig c;
  c.style = style;
  c.size_px = size;
  c.thickness_px = thickness;
  c.gap_px = gap;
  c.outline = false;
  c.center_dot = false;
  return c;
}

bool drawn(const Image& img, std::uint32_t x, std::uint32_t y) { return img.sample(x, y, 3) != 0; }

TEST(Crosshair, SizeIsClampedTo16Through64) {
  for (auto [size, side] : {std::pair{8u, 16u}, {16u, 16u}, {33u, 33u}, {64u, 64u}, {100u, 64u}}) {
    const Image img = render_crosshair(plain(CrosshairStyle::tactical_cross, size, 2, 4));
    EXPECT_EQ(img.width, side) << size;
    EXPECT_EQ(img.height, side) << size;
    EXPECT_EQ(img.channels, platform::Channels::rgba);
    EXPECT_EQ(img.bit_depth, 8);
  }
}

TEST(Crosshair, CrossPixelsAt32Thickness2Gap4) {
  const Image img = render_crosshair(plain(CrosshairStyle::tactical_cross, 32, 2, 4));
  auto on_arm = [](std::uint32_t v) { return (v >= 2 && v <= 11) || (v >= 20 && v <= 29); };
  for (std::uint32_t y = 0; y < 32; ++y) {
    for (std::uint32_t x = 0; x < 32; ++x) {
      const bool want = ((y == 15 || y == 16) && on_arm(x)) || ((x == 15 || x == 16) && on_arm(y));
      ASSERT_EQ(drawn(img, x, y), want) << "pixel " << x << "," << y;
    }
  }
  // Default colour #D48234, opaque.
  EXPECT_EQ(img.sample(2, 15, 0), 0xD4);
  EXPECT_EQ(img.sample(2, 15, 1), 0x82);
  EXPECT_EQ(img.sample(2, 15, 2), 0x34);
  EXPECT_EQ(img.sample(2, 15, 3), 255);
}

TEST(Crosshair, OutOfRangeThicknessAndGapDrawLikeTheirLimits) {
  struct Case {
    CrosshairStyle style;
    std::uint32_t thickness, gap, same_thickness, same_gap;
  };
  const Case cases[] = {
      {CrosshairStyle::tactical_cross, 0, 4, 1, 4},  {CrosshairStyle::tactical_cross, 9, 4, 6, 4},
      {CrosshairStyle::hollow_ring, 0, 4, 1, 4},     {CrosshairStyle::blade_diamond, 9, 4, 6, 4},
      {CrosshairStyle::tactical_cross, 2, 20, 2, 14}, {CrosshairStyle::t_sight, 2, 20, 2, 14},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "style " << int(c.style) << " k " << c.thickness << " g " << c.gap);
    CrosshairConfig a = plain(c.style, 40, c.thickness, c.gap);
    CrosshairConfig b = plain(c.style, 40, c.same_thickness, c.same_gap);
    a.outline = b.outline = true;
    EXPECT_EQ(render_crosshair(a), render_crosshair(b));
  }
  // Gap 14 at size 32: the arm reaches g + 3 = 17, beyond 0.44 * 32, so the
  // arm pixels are the outermost ones at |dx| 14.5 and 15.5.
  const Image img = render_crosshair(plain(CrosshairStyle::tactical_cross, 32, 2, 20));
  for (std::uint32_t x = 0; x < 32; ++x) EXPECT_EQ(drawn(img, x, 15), x <= 1 || x >= 30) << x;
}

TEST(Crosshair, TSightHasNothingAboveTheCentreRowButItsDot) {
  CrosshairConfig c = plain(CrosshairStyle::t_sight, 32, 2, 4);
  const Image bare = render_crosshair(c);
  for (std::uint32_t y = 0; y < 15; ++y)
    for (std::uint32_t x = 0; x < 32; ++x) ASSERT_FALSE(drawn(bare, x, y)) << x << "," << y;
  EXPECT_TRUE(drawn(bare, 15, 25));  // the lower arm is there
  EXPECT_TRUE(drawn(bare, 5, 16));   // and the side arms

  c.center_dot = true;
  const Image dotted = render_crosshair(c);
  for (std::uint32_t y = 0; y < 15; ++y)
    for (std::uint32_t x = 0; x < 32; ++x) EXPECT_EQ(drawn(dotted, x, y), y == 14 && (x == 15 || x == 16)) << x << "," << y;
}

TEST(Crosshair, OutlineColoursOnlyNeighboursOfTheShape) {
  CrosshairConfig c = plain(CrosshairStyle::precision_dot, 16, 1, 0);
  c.color_hex = "#00ff80";
  c.outline = true;
  const Image img = render_crosshair(c);
  const Image bare = render_crosshair(plain(CrosshairStyle::precision_dot, 16, 1, 0));
  int outline = 0;
  for (std::uint32_t y = 0; y < 16; ++y) {
    for (std::uint32_t x = 0; x < 16; ++x) {
      std::array<std::uint16_t, 4> px{img.sample(x, y, 0), img.sample(x, y, 1), img.sample(x, y, 2),
                                      img.sample(x, y, 3)};
      bool near = false;
      for (int oy = -1; oy <= 1; ++oy)
        for (int ox = -1; ox <= 1; ++ox) {
          const int nx = int(x) + ox, ny = int(y) + oy;
          if (nx >= 0 && ny >= 0 && nx < 16 && ny < 16 && drawn(bare, nx, ny)) near = true;
        }
      if (drawn(bare, x, y)) {
        EXPECT_EQ(px, (std::array<std::uint16_t, 4>{0, 255, 128, 255}));
      } else if (near) {
        EXPECT_EQ(px, (std::array<std::uint16_t, 4>{10, 12, 16, 235}));
        ++outline;
      } else {
        EXPECT_EQ(px, (std::array<std::uint16_t, 4>{0, 0, 0, 0})) << x << "," << y;
      }
    }
  }
  EXPECT_GT(outline, 8);
}

TEST(Crosshair, InvalidColourDrawsInTheDefault) {
  for (const char* bad : {"#12345", "123456", "#GG0000", "#1234567", ""}) {
    CrosshairConfig c = plain(CrosshairStyle::precision_dot, 16, 1, 0);
    c.color_hex = bad;
    const Image img = render_crosshair(c);
    EXPECT_EQ(img.sample(8, 8, 0), 0xD4) << bad;
    EXPECT_EQ(img.sample(8, 8, 1), 0x82) << bad;
    EXPECT_EQ(img.sample(8, 8, 2), 0x34) << bad;
  }
}

// Each style with outline and centre dot, against a picture checked by eye.
// KV_WRITE_GOLDEN=1 rewrites the pictures from the current code.
TEST(Crosshair, EveryStyleMatchesItsGoldenPicture) {
  const std::pair<CrosshairStyle, const char*> styles[] = {
      {CrosshairStyle::precision_dot, "dot"},     {CrosshairStyle::tactical_cross, "cross"},
      {CrosshairStyle::hollow_ring, "ring"},      {CrosshairStyle::blade_diamond, "blade"},
      {CrosshairStyle::t_sight, "t_sight"},
  };
  for (auto [style, name] : styles) {
    SCOPED_TRACE(name);
    CrosshairConfig c;  // defaults: 32 px, thickness 2, gap 4, outline, centre dot
    c.style = style;
    const Image img = render_crosshair(c);
    const fs::path golden = fs::path(KV_FIXTURES_DIR) / "mods" / (std::string("crosshair_") + name + ".png");
    if (std::getenv("KV_WRITE_GOLDEN") != nullptr) {
      auto png = platform::encode_png(img);
      ASSERT_TRUE(png);
      test::write_text(golden, *png);
    }
    auto want = platform::decode_image_file(golden);
    ASSERT_TRUE(want) << golden << ": " << want.error();
    EXPECT_EQ(img, *want);
  }
}

class CursorFiles : public ::testing::Test {
 protected:
  test::TempDir home;
  sober::SoberPaths paths = sober::SoberPaths::under(home.path(), home / "cfg");
  fs::path folder() const { return cursor_folder(paths); }
};

TEST_F(CursorFiles, InstallThenRestoreTwice) {
  CrosshairConfig c;
  c.style = CrosshairStyle::hollow_ring;
  c.size_px = 100;  // reported as configured, drawn at 64
  auto notice = install_crosshair(paths, c);
  ASSERT_TRUE(notice) << notice.error();
  EXPECT_EQ(*notice, "Installed Ring (100 px) cursor to Sober asset_overlay (relaunch Sober to apply).");
  EXPECT_EQ(folder(), home / ".var/app/org.vinegarhq.Sober/data/sober/asset_overlay/content/textures/Cursors/KeyboardMouse");
  for (const char* name : {"ArrowCursor.png", "ArrowFarCursor.png"}) {
    auto img = platform::decode_image_file(folder() / name);
    ASSERT_TRUE(img) << img.error();
    EXPECT_EQ(*img, render_crosshair(c));
  }
  test::write_text(folder() / "IBeamCursor.png", "x");
  auto first = restore_vanilla_cursors(paths);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, "Removed 3 custom cursor file(s) — vanilla cursors restored.");
  auto second = restore_vanilla_cursors(paths);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, "No custom cursor files were installed.");
}

TEST_F(CursorFiles, InstallReportsAFolderThatCannotBeCreated) {
  test::write_text(paths.asset_overlay / "content", "a file where a folder belongs");
  auto r = install_crosshair(paths, CrosshairConfig{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed creating cursor overlay dir: Not a directory");
}

Image gradient(std::uint32_t w, std::uint32_t h) {
  Image img = Image::blank(w, h, platform::Channels::rgba, 8);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      img.set_sample(x, y, 0, static_cast<std::uint16_t>(x * 255 / w));
      img.set_sample(x, y, 1, static_cast<std::uint16_t>(y * 255 / h));
      img.set_sample(x, y, 3, 255);
    }
  return img;
}

TEST_F(CursorFiles, ImportKeepsSmallPicturesAndShrinksLargeOnes) {
  struct Case {
    std::uint32_t w, h, out_w, out_h;
  };
  for (const Case& c : {Case{32, 32, 32, 32}, Case{64, 64, 64, 64}, Case{128, 64, 48, 24}, Case{40, 65, 30, 48}}) {
    SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h);
    const Image src = gradient(c.w, c.h);
    const fs::path file = home / "pick" / "My Cursor.PNG";
    test::write_text(file, *platform::encode_png(src));
    auto notice = import_cursor_png(paths, file);
    ASSERT_TRUE(notice) << notice.error();
    EXPECT_EQ(*notice, "Installed custom cursor PNG (My Cursor.PNG) to Sober asset_overlay.");
    for (const char* name : {"ArrowCursor.png", "ArrowFarCursor.png"}) {
      auto img = platform::decode_image_file(folder() / name);
      ASSERT_TRUE(img) << img.error();
      EXPECT_EQ(img->width, c.out_w);
      EXPECT_EQ(img->height, c.out_h);
      if (c.out_w == c.w) {
        EXPECT_EQ(*img, src);
      }
    }
  }
}

TEST_F(CursorFiles, ImportConvertsOtherLayoutsToRgba) {
  Image grey = Image::blank(4, 4, platform::Channels::grey, 16);
  grey.set_sample(1, 1, 0, 65535);
  const fs::path file = home / "grey.png";
  test::write_text(file, *platform::encode_png(grey));
  ASSERT_TRUE(import_cursor_png(paths, file));
  auto img = platform::decode_image_file(folder() / "ArrowCursor.png");
  ASSERT_TRUE(img);
  EXPECT_EQ(img->channels, platform::Channels::rgba);
  EXPECT_EQ(img->bit_depth, 8);
  EXPECT_EQ(img->sample(1, 1, 0), 255);
  EXPECT_EQ(img->sample(0, 0, 3), 255);
}

TEST_F(CursorFiles, ImportErrors) {
  const fs::path bad = home / "broken.png";
  test::write_text(bad, "not a picture");
  auto r = import_cursor_png(paths, bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Invalid cursor image: the data is not a PNG image");

  auto missing = import_cursor_png(paths, home / "missing.png");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Invalid cursor image: No such file or directory");

  // A header promising 20000 x 20000 pixels is refused before decoding.
  std::string huge("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\x4e\x20\0\0\x4e\x20\x08\x06\0\0\0\0\0\0\0", 33);
  test::write_text(home / "huge.png", huge);
  auto big = import_cursor_png(paths, home / "huge.png");
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error(),
            "Invalid cursor image: image is 20000 × 20000 pixels, which would need 1526 MiB decoded (the limit is 256 "
            "MiB)");
  EXPECT_FALSE(fs::exists(folder()));
}

}  // namespace
}  // namespace kv::sober
