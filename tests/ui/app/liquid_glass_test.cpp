#include <gtest/gtest.h>

#include <vector>

#include "ui/app/liquid_glass.h"

namespace kv::ui {
namespace {

TEST(GlassRenderer, PanelUniforms) {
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
