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

TEST(GlassStyle, AccentDrivesSelectionAndInvalidFallsBack) {
  ImGui::CreateContext();
  ImGuiStyle style;
  apply_glass_style(style, "#5B9BD5");
  EXPECT_EQ(ImGui::ColorConvertFloat4ToU32(style.Colors[ImGuiCol_TextSelectedBg]), IM_COL32(0x5B, 0x9B, 0xD5, 95));
  EXPECT_EQ(style.ItemSpacing.x, 10);
  EXPECT_EQ(style.FramePadding.y, 8);
  EXPECT_EQ(style.FrameRounding, 12);
  EXPECT_EQ(style.WindowRounding, 14);
  EXPECT_EQ(style.PopupRounding, 6);
  apply_glass_style(style, "#12ab4");
  EXPECT_EQ(ImGui::ColorConvertFloat4ToU32(style.Colors[ImGuiCol_TextSelectedBg]), IM_COL32(0xD4, 0x82, 0x34, 95));
  ImGui::DestroyContext();
}

}  // namespace
}  // namespace kv::ui
