#include "ui/widgets/confirm_click.h"

#include <imgui.h>
#include <imgui_internal.h>

namespace kv::ui {

bool confirm_armed(ConfirmState& state, std::uint64_t now_ns) {
  if (!state.armed_at) return false;
  // A clock that went backwards counts as expired rather than armed forever.
  if (now_ns < *state.armed_at || now_ns - *state.armed_at >= kConfirmWindowNs) {
    state.armed_at.reset();
    return false;
  }
  return true;
}

bool confirm_activate(ConfirmState& state, std::uint64_t now_ns) {
  if (confirm_armed(state, now_ns)) {
    state.armed_at.reset();
    return true;
  }
  state.armed_at = now_ns;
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
  return ConfirmState{(static_cast<std::uint64_t>(hi) << 32) | lo};
}

void store_state(ImGuiID key, const ConfirmState& state) {
  ImGuiStorage* st = ImGui::GetStateStorage();
  st->SetBool(ImHashStr("##armed", 0, key), state.armed_at.has_value());
  const std::uint64_t t = state.armed_at.value_or(0);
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

bool ConfirmGhostButton(std::string_view key, std::string_view label, std::optional<int> glyph, float width,
                        float height, std::uint64_t now_ns) {
  ImGui::PushID(key.data(), key.data() + key.size());
  const ImGuiID state_key = ImGui::GetID("##confirm");
  ConfirmState state = load_state(state_key);
  const bool armed = confirm_armed(state, now_ns);
  ImGuiWindow* w = ImGui::GetCurrentWindow();
  const ImGuiID plain_id = w->GetID(label.data(), label.data() + label.size());
  const ImGuiID armed_id = w->GetID(kConfirmLabel.data(), kConfirmLabel.data() + kConfirmLabel.size());
  carry_focus(armed ? plain_id : armed_id, armed ? armed_id : plain_id);
  const bool clicked = GhostButton(armed ? kConfirmLabel : label, glyph, width, height).clicked;
  const bool confirmed = clicked && confirm_activate(state, now_ns);
  store_state(state_key, state);
  ImGui::PopID();
  return confirmed;
}

ConfirmState confirm_state_of(std::string_view key) {
  ImGui::PushID(key.data(), key.data() + key.size());
  const ConfirmState state = load_state(ImGui::GetID("##confirm"));
  ImGui::PopID();
  return state;
}

float confirm_width(float height) { return text_size(kConfirmLabel, 13.5f).x + height; }

bool ConfirmIconButton(std::string_view key, int glyph, bool danger, float size, std::uint64_t now_ns) {
  ImGui::PushID(key.data(), key.data() + key.size());
  const ImGuiID state_key = ImGui::GetID("##confirm");
  ConfirmState state = load_state(state_key);
  const bool armed = confirm_armed(state, now_ns);
  ImGuiWindow* w = ImGui::GetCurrentWindow();
  const ImGuiID plain_id = w->GetID(key.data(), key.data() + key.size());
  const ImGuiID armed_id = w->GetID(kConfirmLabel.data(), kConfirmLabel.data() + kConfirmLabel.size());
  carry_focus(armed ? plain_id : armed_id, armed ? armed_id : plain_id);
  bool clicked = false;
  if (armed) {
    // Grow to the left so the row's right edge stays where it was.
    const float wide = confirm_width(size);
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    ImGui::SetCursorScreenPos(ImVec2(pos.x + size - wide, pos.y));
    clicked = GhostButton(kConfirmLabel, std::nullopt, wide, size).clicked;
  } else {
    clicked = IconButton(key, glyph, danger, size).clicked;
  }
  const bool confirmed = clicked && confirm_activate(state, now_ns);
  store_state(state_key, state);
  ImGui::PopID();
  return confirmed;
}

}  // namespace kv::ui
