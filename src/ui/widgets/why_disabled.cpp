#include "ui/widgets/why_disabled.h"

#include <imgui.h>

#include <utility>

namespace kv::ui {

DisabledWhy::DisabledWhy(std::optional<std::string> reason) : reason_(std::move(reason)) {
  ImGui::BeginDisabled(reason_.has_value());
}

DisabledWhy::~DisabledWhy() {
  ImGui::EndDisabled();
  // The last item is the control; a disabled item still reports hovering
  // when asked to.
  if (reason_ && ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) {
    ImGui::SetTooltip("%s", reason_->c_str());
  }
}

}  // namespace kv::ui
