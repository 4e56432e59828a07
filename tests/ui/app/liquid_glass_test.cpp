#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include <cstdlib>
#include <filesystem>

#include "headless.h"
#include "support/eventually.h"
#include "ui/app/app.h"
#include "ui/app/glass_style.h"
#include "ui/app/liquid_glass.h"
#include "ui/pages/studio_page.h"
#include "ui/pages/studio_rules.h"

namespace kv::ui {
namespace {

TEST(GlassRenderer, ScrimAndPanelUniforms) {
  EXPECT_FLOAT_EQ(glass_scrim(0.18f, 1.0f), 0.86f);
  EXPECT_FLOAT_EQ(glass_scrim(0.18f, 0.0f), 0.44f);
  EXPECT_FLOAT_EQ(glass_scrim(0.85f, 1.0f), 0.86f);
  EXPECT_FLOAT_EQ(glass_scrim(0.85f, 0.0f), 0.85f);
  std::vector<GlassPanel> seven;
  for (int i = 0; i < 7; ++i) seven.push_back({float(i), 10, float(i) + 100, 60, float(10 + i)});
  const auto u = panel_uniforms(seven);
  EXPECT_EQ(u.count, 6);
  EXPECT_FLOAT_EQ(u.rects[5 * 4 + 0], 5);
  EXPECT_FLOAT_EQ(u.rects[5 * 4 + 2], 100);
  EXPECT_FLOAT_EQ(u.rects[5 * 4 + 3], 50);
  EXPECT_FLOAT_EQ(u.radii[5], 15);
  const auto two = panel_uniforms({seven[0], seven[1]});
  EXPECT_EQ(two.count, 2);
  EXPECT_FLOAT_EQ(two.radii[2], 20);
  EXPECT_FLOAT_EQ(two.rects[2 * 4 + 2], 0);
}

}  // namespace
}  // namespace kv::ui
