#include <gtest/gtest.h>

#include "ui/base/layout.h"

namespace kv::ui {
namespace {

TEST(PanelLayout, ColumnsPerTab) {
  struct Case {
    Tab tab;
    SoberSubpage subpage;
    float left_col_right;  // right edge of the first column
  } cases[] = {
      {Tab::sober, SoberSubpage::launcher, 20 + (1357 - 16) * 0.45f},
      {Tab::sober, SoberSubpage::quality, 20 + (1357 - 16) * 0.48f},
      {Tab::mods, SoberSubpage::launcher, 20 + (1357 - 16) * 0.46f},
      {Tab::studio, SoberSubpage::launcher, 20 + (1357 - 16) * 0.49f},
      {Tab::system, SoberSubpage::launcher, 20 + (1357 - 16) * 0.58f},
  };
  for (const auto& c : cases) {
    const auto p = layout_panels(0, 0, 1397, 761, c.tab, c.subpage, 20);
    ASSERT_EQ(p.size(), 3u);
    EXPECT_EQ(p[0], (GlassPanel{20, 20, 1377, 74, 27}));
    EXPECT_EQ(p[1], (GlassPanel{20, 90, c.left_col_right, 741, 20}));
    EXPECT_FLOAT_EQ(p[2].left, c.left_col_right + 16);
    EXPECT_EQ(p[2].right, 1377);
    EXPECT_EQ(p[2].top, 90);
    EXPECT_EQ(p[2].bottom, 741);
  }
  const auto clash = layout_panels(0, 0, 1397, 761, Tab::clash, SoberSubpage::launcher, 18);
  ASSERT_EQ(clash.size(), 4u);
  EXPECT_EQ(clash[1], (GlassPanel{20, 90, 402, 741, 18}));
  EXPECT_EQ(clash[2], (GlassPanel{418, 90, 934, 741, 18}));
  EXPECT_EQ(clash[3], (GlassPanel{950, 90, 1377, 741, 18}));
}

TEST(PanelLayout, SnapsWindowCornersTo32ndsOfAPoint) {
  EXPECT_FLOAT_EQ(snap_32(10.01f), 10.0f);
  EXPECT_FLOAT_EQ(snap_32(10.02f), 10.03125f);
  const auto p = layout_panels(0.01f, 0, 1397.02f, 761, Tab::studio, SoberSubpage::launcher, 20);
  EXPECT_FLOAT_EQ(p[0].left, 20.0f);
  EXPECT_FLOAT_EQ(p[0].right, 1377.03125f);
}

TEST(Header, FpsAndPingTexts) {
  EXPECT_EQ(header_fps_text(9.9, true), "Sober Live");
  EXPECT_EQ(header_fps_text(9.9, false), "Sober Idle");
  EXPECT_EQ(header_fps_text(10.0, false), "10 fps");
  EXPECT_EQ(header_fps_text(143.6, true), "144 fps");
  EXPECT_EQ(header_ping_text(0.5), "-- ms");
  EXPECT_EQ(header_ping_text(0.0), "-- ms");
  EXPECT_EQ(header_ping_text(0.51), "1 ms");
  EXPECT_EQ(header_status_text(60, true, 42.4), "60 fps  \u00b7  42 ms");
  EXPECT_EQ(header_status_colour(true, true), kWarning);
  EXPECT_EQ(header_status_colour(false, true), kSuccess);
  EXPECT_EQ(header_status_colour(false, false), kTextMuted);
}

TEST(Repaint, IntervalChoice) {
  struct Case {
    RepaintInputs in;
    int ms;
  } cases[] = {
      {{.focused = true}, 85},
      {{.focused = true, .video_running = true}, 33},
      {{.focused = true, .gif_shown = true}, 33},
      {{.focused = true, .engine_firing = true}, 33},
      {{.focused = true, .page_animating = true}, 33},
      {{.focused = false, .video_running = true, .engine_firing = true}, 1000},
      {{.focused = false}, 1000},
  };
  for (const auto& c : cases) EXPECT_EQ(repaint_interval_ms(c.in), c.ms);
}

}  // namespace
}  // namespace kv::ui
