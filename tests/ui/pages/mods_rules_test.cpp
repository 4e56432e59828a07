#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "headless.h"
#include "support/temp_dir.h"
#include "sober/mods/crosshair.h"
#include "ui/app/app.h"
#include "ui/pages/mods_page.h"
#include "ui/pages/mods_rules.h"
#include "ui/widgets/confirm_click.h"
#include "ui/widgets/widgets.h"

namespace kv::ui {
namespace {

namespace fs = std::filesystem;

// ---- rules -------------------------------------------------------------------

TEST(ModsRules, PreviewZoomKeepsTheImageBetween18And4PointsPerPixel) {
  const struct {
    std::uint32_t pixels;
    float zoom;
  } cases[] = {
      // 116 / 64 = 1.8125, just above the floor: the largest canvas fills 116 points.
      {64, 1.8125f}, {16, 4.0f}, {32, 3.625f}, {58, 2.0f}, {28, 4.0f}, {29, 4.0f}, {30, 3.86667f},
      // The floor only matters beyond the largest canvas.
      {100, 1.8f}, {65, 1.8f}};
  for (const auto& c : cases) EXPECT_NEAR(preview_zoom(c.pixels), c.zoom, 1e-4) << c.pixels << " px";
  // Centred on the preview.
  EXPECT_NEAR(preview_origin(76.0f, 64), 76.0f - 58.0f, 1e-4);
  EXPECT_NEAR(preview_origin(76.0f, 16), 76.0f - 32.0f, 1e-4);
}

TEST(ModsRules, PreviewDrawsEveryVisiblePixelAsAZoomedSquareCentredOnThePreview) {
  config::CrosshairConfig ch;
  ch.style = config::CrosshairStyle::tactical_cross;
  ch.size_px = 32;
  ch.thickness_px = 2;
  ch.gap_px = 4;
  ch.outline = false;
  ch.center_dot = false;
  ch.color_hex = "#38BDF8";
  const auto squares = preview_squares(sober::render_crosshair(ch), 76.0f, 76.0f);
  // Two rows and two columns of 2 × 10 arm pixels each.
  ASSERT_EQ(squares.size(), 80u);
  const PreviewSquare first{18.0f + 2 * 3.625f, 18.0f + 15 * 3.625f, 3.625f, {0x38, 0xBD, 0xF8, 255}};
  EXPECT_NE(std::ranges::find(squares, first), squares.end()) << "no square for the pixel (2, 15)";
  for (const auto& sq : squares) {
    EXPECT_FLOAT_EQ(sq.side, 3.625f);
    EXPECT_EQ(sq.rgba, (std::array<std::uint8_t, 4>{0x38, 0xBD, 0xF8, 255}));
  }

  // The outline's dark pixels keep their own alpha; every square stays inside
  // the 152-point preview, at the largest and the smallest canvas.
  for (std::uint32_t size : {64u, 16u}) {
    ch.size_px = size;
    ch.outline = true;
    const auto all = preview_squares(sober::render_crosshair(ch), 76.0f, 76.0f);
    ASSERT_FALSE(all.empty());
    EXPECT_NE(std::ranges::find_if(all, [](const PreviewSquare& sq) { return sq.rgba[3] == 235; }), all.end());
    for (const auto& sq : all) {
      EXPECT_GE(sq.left, 0.0f);
      EXPECT_GE(sq.top, 0.0f);
      EXPECT_LE(sq.left + sq.side, kPreviewSide);
      EXPECT_LE(sq.top + sq.side, kPreviewSide);
    }
  }
}

TEST(ModsRules, SlidersStoreRoundedValuesAndTheCanvasStaysEven) {
  const struct {
    float value;
    std::uint32_t canvas;
  } canvas[] = {{33.0f, 34}, {16.0f, 16}, {64.0f, 64}, {17.0f, 18}, {18.9f, 18}, {62.9f, 62}, {63.1f, 64}};
  for (const auto& c : canvas) EXPECT_EQ(stored_canvas_size(c.value), c.canvas) << c.value;
  EXPECT_EQ(canvas_size_text(stored_canvas_size(33.0f)), "34 \u00d7 34 px");

  const struct {
    float value;
    std::uint32_t stored;
  } counts[] = {{2.5f, 3}, {2.49f, 2}, {0.5f, 1}, {0.49f, 0}, {6.0f, 6}, {13.6f, 14}, {-0.2f, 0}};
  for (const auto& c : counts) EXPECT_EQ(round_to_count(c.value), c.stored) << c.value;
  EXPECT_EQ(px_count_text(0), "0 px");
  EXPECT_EQ(px_count_text(6), "6 px");
}

TEST(ModsRules, TypedColourAndSwatchRingCompareBytes) {
  config::CrosshairConfig ch;
  EXPECT_FALSE(apply_typed_colour(ch, "38BDF8")) << "no # in front";
  EXPECT_FALSE(apply_typed_colour(ch, "#38BDF"));
  EXPECT_FALSE(apply_typed_colour(ch, "#38BDFG"));
  EXPECT_EQ(ch.color_hex, "#D48234");
  EXPECT_FALSE(apply_typed_colour(ch, "#D48234")) << "the same text is no change";

  EXPECT_TRUE(apply_typed_colour(ch, "#38bdf8"));
  EXPECT_EQ(ch.color_hex, "#38bdf8");
  for (const auto& p : kColourPresets) EXPECT_FALSE(swatch_marked(ch.color_hex, p)) << p.name;

  int marked = 0;
  for (const auto& p : kColourPresets) marked += swatch_marked("#38BDF8", p) ? 1 : 0;
  EXPECT_EQ(marked, 1);
  EXPECT_TRUE(swatch_marked("#38BDF8", kColourPresets[3]));
  EXPECT_EQ(kColourPresets[3].name, "Glacial Cyan");
  EXPECT_FALSE(swatch_marked("#d48234", kColourPresets[0]));
}

TEST(ModsRules, ListTexts) {
  const struct {
    std::uint64_t bytes;
    const char* text;
  } sizes[] = {{2048, "2.0 KB"}, {100, "0.1 KB"}, {0, "0.0 KB"}, {1536, "1.5 KB"}, {1048576, "1024.0 KB"}};
  for (const auto& s : sizes) EXPECT_EQ(size_kb_text(s.bytes), s.text) << s.bytes;
  EXPECT_EQ(overlay_header_text(0), "Active Overlay Files (0)");
  EXPECT_EQ(overlay_header_text(12), "Active Overlay Files (12)");
  EXPECT_EQ(kEmptyOverlayText,
            "No active files in asset_overlay yet. Install a custom crosshair, font, sound, or skybox above.");
  EXPECT_EQ(sound_target_label("ouch.ogg"), "Death Sound (ouch.ogg)");
  EXPECT_EQ(sound_target_label("impact_generic.mp3"), "Impact (impact_generic.mp3)");
  EXPECT_EQ(sound_target_label("other.ogg"), "other.ogg");
}

}  // namespace
}  // namespace kv::ui
