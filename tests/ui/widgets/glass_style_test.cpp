#include <gtest/gtest.h>

#include <imgui.h>

#include "ui/widgets/glass_style.h"

namespace kv::ui {
namespace {

TEST(GlassStyle, Scrim) {
  EXPECT_FLOAT_EQ(glass_scrim(0.18f, 1.0f), 0.86f);
  EXPECT_FLOAT_EQ(glass_scrim(0.18f, 0.0f), 0.44f);
  EXPECT_FLOAT_EQ(glass_scrim(0.85f, 1.0f), 0.86f);
  EXPECT_FLOAT_EQ(glass_scrim(0.85f, 0.0f), 0.85f);
}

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
