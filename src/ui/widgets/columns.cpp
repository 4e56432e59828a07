#include "ui/widgets/columns.h"

#include <imgui.h>
#include <imgui_internal.h>

#include "ui/base/colors.h"

namespace kv::ui {

void begin_root(float width, float height) {
  ImGui::SetNextWindowPos(ImVec2(0, 0));
  ImGui::SetNextWindowSize(ImVec2(width, height));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
  constexpr ImGuiWindowFlags kRootFlags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoBackground |
                                          ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                                          ImGuiWindowFlags_NoBringToFrontOnFocus | ImGuiWindowFlags_NoScrollWithMouse |
                                          ImGuiWindowFlags_NoNavFocus;
  ImGui::Begin("##korvanteth", nullptr, kRootFlags);
  ImGui::PopStyleVar(2);
}

void end_root() { ImGui::End(); }

GlassPanel column_inner(const GlassPanel& p) {
  return {p.left + 24.0f, p.top + 24.0f, p.right - 24.0f, p.bottom - 24.0f, p.radius};
}

bool begin_column(const char* id, const GlassPanel& panel) {
  const GlassPanel inner = column_inner(panel);
  ImGui::SetCursorScreenPos(ImVec2(inner.left, inner.top));
  // A column whose rows do not fit (a wider fallback face, a long list)
  // scrolls; the bar shows only then.
  const bool open = ImGui::BeginChild(id, ImVec2(inner.right - inner.left, inner.bottom - inner.top), false,
                                      ImGuiWindowFlags_NoBackground);
  ImGui::PushClipRect(ImVec2(inner.left - 4.0f, inner.top - 4.0f), ImVec2(inner.right + 4.0f, inner.bottom + 4.0f),
                      false);
  return open;
}

void end_column() {
  ImGui::PopClipRect();
  ImGui::EndChild();
}

void separator_row() {
  ImGuiWindow* w = ImGui::GetCurrentWindow();
  if (w->SkipItems) return;
  const float width = ImGui::GetContentRegionAvail().x;
  const ImVec2 pos = w->DC.CursorPos;
  ImGui::Dummy(ImVec2(width, 12.0f));
  w->DrawList->AddLine(ImVec2(pos.x, pos.y + 6.0f), ImVec2(pos.x + width, pos.y + 6.0f),
                       to_imu32(from_premultiplied(255, 255, 255, 26)), 1.0f);
}

}  // namespace kv::ui
