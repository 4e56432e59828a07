#include "ui/widgets/confirm_click.h"

#include <imgui.h>
#include <imgui_internal.h>

namespace kv::ui {

bool confirm_armed(ConfirmState& state, std::uint64_t now_ns) {
  if (!state.armed) return false;
  // A clock that went backwards counts as expired rather than armed forever.
  if (now_ns < state.armed_at_ns || now_ns - state.armed_at_ns >= kConfirmWindowNs) {
    state = ConfirmState{};
    return false;
  }
  return true;
}

bool confirm_activate(ConfirmState& state, std::uint64_t now_ns) {
  if (confirm_armed(state, now_ns)) {
    state = ConfirmState{};
    return true;
  }
  state = ConfirmState{true, now_ns};
  return false;
}

namespace {

// The arming time lives in the toolkit's per-window storage, so each button
// (and each toolkit context) keeps its own.
ConfirmState load_state(ImGuiID key) {
  ImGuiStorage* st = ImGui::GetStateStorage();
  if (!st->GetBool(ImHashStr("##armed", 0, key), false)) return {};
  const auto hi = static_cast<std::uint32_t>(st->GetInt(ImHashStr("##armed_hi", 0, key), 0));
  const auto lo = static_cast<std::uint32_t>(st->GetInt(ImHashStr("##armed_lo", 0, key), 0));
  return ConfirmState{true, (static_cast<std::uint64_t>(hi) << 32) | lo};
}

void store_state(ImGuiID key, const ConfirmState& state) {
  ImGuiStorage* st = ImGui::GetStateStorage();
  st->SetBool(ImHashStr("##armed", 0, key), state.armed);
  const std::uint64_t t = state.armed_at_ns;
  st->SetInt(ImHashStr("##armed_hi", 0, key), static_cast<int>(static_cast<std::uint32_t>(t >> 32)));
  st->SetInt(ImHashStr("##armed_lo", 0, key), static_cast<int>(static_cast<std::uint32_t>(t)));
}

// The button changes its label (and so its identity) when it arms or
// disarms; keyboard focus follows it so that Enter can confirm.
// The old identity may still be the active item (a keyboard activation holds
// it until released); a vanished active item would block the next activation.
void carry_focus(ImGuiID from, ImGuiID to) {
  ImGuiContext& g = *ImGui::GetCurrentContext();
  if (from == to) return;
  if (g.ActiveId == from) ImGui::ClearActiveID();
  if (g.NavId == from) ImGui::SetFocusID(to, ImGui::GetCurrentWindow());
}

}  // namespace

namespace {

// One confirm button's frame: its own ID scope, its stored state, and the
// keyboard focus carried to whichever label it shows now. `plain_id_key` is
// the label (or key) its plain form is identified by.
class ConfirmScope {
 public:
  ConfirmScope(std::string_view key, std::string_view plain_id_key, std::uint64_t now_ns) : now_(now_ns) {
    ImGui::PushID(key.data(), key.data() + key.size());
    state_key_ = ImGui::GetID("##confirm");
    state_ = load_state(state_key_);
    armed_ = confirm_armed(state_, now_ns);
    ImGuiWindow* w = ImGui::GetCurrentWindow();
    const ImGuiID plain_id = w->GetID(plain_id_key.data(), plain_id_key.data() + plain_id_key.size());
    const ImGuiID armed_id = w->GetID(kConfirmLabel.data(), kConfirmLabel.data() + kConfirmLabel.size());
    carry_focus(armed_ ? plain_id : armed_id, armed_ ? armed_id : plain_id);
  }
  ~ConfirmScope() { ImGui::PopID(); }
  ConfirmScope(const ConfirmScope&) = delete;
  ConfirmScope& operator=(const ConfirmScope&) = delete;

  [[nodiscard]] bool armed() const { return armed_; }
  // Feeds this frame's click; true when it confirms.
  bool finish(bool clicked) {
    const bool confirmed = clicked && confirm_activate(state_, now_);
    store_state(state_key_, state_);
    return confirmed;
  }

 private:
  std::uint64_t now_;
  ImGuiID state_key_ = 0;
  ConfirmState state_{};
  bool armed_ = false;
};

}  // namespace

bool ConfirmGhostButton(std::string_view key, std::string_view label, std::optional<Glyph> glyph, float width,
                        float height, std::uint64_t now_ns) {
  ConfirmScope scope(key, label, now_ns);
  return scope.finish(GhostButton(scope.armed() ? kConfirmLabel : label, glyph, width, height).clicked);
}

ConfirmState confirm_state_of(std::string_view key) {
  ImGui::PushID(key.data(), key.data() + key.size());
  const ConfirmState state = load_state(ImGui::GetID("##confirm"));
  ImGui::PopID();
  return state;
}

float confirm_width(float height) { return text_size(kConfirmLabel, 13.5f).x + height; }

bool ConfirmIconButton(std::string_view key, Glyph glyph, bool danger, float size, std::uint64_t now_ns) {
  ConfirmScope scope(key, key, now_ns);
  if (!scope.armed()) return scope.finish(IconButton(key, glyph, danger, size).clicked);
  // Grow to the left so the row's right edge stays where it was.
  const float wide = confirm_width(size);
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  ImGui::SetCursorScreenPos(ImVec2(pos.x + size - wide, pos.y));
  return scope.finish(GhostButton(kConfirmLabel, std::nullopt, wide, size).clicked);
}

}  // namespace kv::ui
