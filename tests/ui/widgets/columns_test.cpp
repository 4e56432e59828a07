#include "ui/widgets/columns.h"

#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <optional>
#include <string>

#include "headless.h"
#include "ui/widgets/widgets.h"

namespace kv::ui {
namespace {

using testing::HeadlessUi;

// A column whose rows are taller than its panel scrolls with the wheel until
// its last row is inside the panel.
TEST(Column, TallerThanItsPanelScrollsToItsLastRow) {
  HeadlessUi ui;
  const GlassPanel panel{20.0f, 90.0f, 480.0f, 500.0f, 18.0f};
  const GlassPanel inner = column_inner(panel);
  ImRect last;
  auto run = [&] {
    ui.raw_frame([&] {
      ImGui::SetNextWindowPos(ImVec2(0, 0));
      ImGui::SetNextWindowSize(ImVec2(1397, 761));
      ImGui::Begin("##shell", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
      if (begin_column("##col", panel)) {
        for (int i = 0; i < 30; ++i) (void)GhostButton("Row " + std::to_string(i), std::nullopt, 200.0f, 32.0f);
        last = ImRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
      }
      end_column();
      ImGui::End();
    });
  };
  run();
  run();
  EXPECT_GT(last.Max.y, inner.bottom) << "the fixture must be taller than its column";
  ui.mouse_at((inner.left + inner.right) * 0.5f, (inner.top + inner.bottom) * 0.5f);
  for (int i = 0; i < 60 && last.Max.y > inner.bottom; ++i) {
    ImGui::GetIO().MouseWheel = -1.0f;
    run();
  }
  ImGui::GetIO().MouseWheel = 0.0f;
  run();
  EXPECT_LE(last.Max.y, inner.bottom + 0.5f) << "the last row stayed below the column";
  EXPECT_GE(last.Min.y, inner.top);
}

}  // namespace
}  // namespace kv::ui
