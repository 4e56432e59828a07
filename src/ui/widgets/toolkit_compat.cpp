#include "ui/widgets/toolkit_compat.h"

#include <imgui_internal.h>

// Built and tested against 1.86 and 1.90.1; the thresholds between them
// follow the releases' change logs (named keys 1.87; ImGuiMod_ and the
// activation flags 1.89).

namespace kv::ui::compat {

bool key_pressed(ImGuiKey key, bool repeat) {
#if IMGUI_VERSION_NUM >= 18700
  return ImGui::IsKeyPressed(key, repeat);
#else
  return ImGui::IsKeyPressedMap(key, repeat);
#endif
}

bool enter_pressed() { return key_pressed(ImGuiKey_Enter, false) || key_pressed(kKeypadEnter, false); }

bool nav_asks_text_input(ImGuiID id) {
  const ImGuiContext& g = *ImGui::GetCurrentContext();
  if (id == 0) return false;
#if IMGUI_VERSION_NUM >= 18900
  return g.NavActivateId == id && (g.NavActivateFlags & ImGuiActivateFlags_PreferInput) != 0;
#else
  if (g.NavActivateInputId == id) return true;
  // The keypad's Enter, which this release's keyboard navigation ignores,
  // under the conditions it sets the request for Enter.
  return g.NavId == id && !g.NavDisableHighlight && (g.IO.ConfigFlags & ImGuiConfigFlags_NavEnableKeyboard) != 0 &&
         !g.NavWindowingTarget && g.NavWindow && !(g.NavWindow->Flags & ImGuiWindowFlags_NoNavInputs) &&
         (g.ActiveId == 0 || g.ActiveId == id) && ImGui::IsKeyPressedMap(ImGuiKey_KeyPadEnter, false);
#endif
}

bool nav_enter_presses(ImGuiID id) {
#if IMGUI_VERSION_NUM >= 18900
  (void)id;  // ButtonBehavior presses on Enter itself
  return false;
#else
  // Enter sets the text-input request, which a button ignores.
  return !item_disabled() && nav_asks_text_input(id);
#endif
}

bool item_disabled() { return (ImGui::GetCurrentContext()->CurrentItemFlags & ImGuiItemFlags_Disabled) != 0; }

bool invisible_button(const char* id, ImVec2 size) {
  const bool pressed = ImGui::InvisibleButton(id, size);
  return !item_disabled() && (pressed || nav_enter_presses(ImGui::GetItemID()));
}

void feed_key(ImGuiIO& io, ImGuiKey key, bool down) {
#if IMGUI_VERSION_NUM >= 18700
  io.AddKeyEvent(key, down);
#else
  if (key < 0 || key >= ImGuiKey_COUNT) return;
  if (io.KeyMap[key] < 0) io.KeyMap[key] = key;
  io.KeysDown[io.KeyMap[key]] = down;
#endif
}

void map_keys([[maybe_unused]] ImGuiIO& io) {
#if IMGUI_VERSION_NUM < 18700
  for (int k = 0; k < ImGuiKey_COUNT; ++k)
    if (io.KeyMap[k] < 0) io.KeyMap[k] = k;
#endif
}

void feed_modifier(ImGuiIO& io, Modifier modifier, bool down) {
#if IMGUI_VERSION_NUM >= 18700
#if IMGUI_VERSION_NUM >= 18900
  constexpr ImGuiKey kCtrl = ImGuiMod_Ctrl, kShift = ImGuiMod_Shift, kAlt = ImGuiMod_Alt, kSuper = ImGuiMod_Super;
#else
  constexpr ImGuiKey kCtrl = ImGuiKey_ModCtrl, kShift = ImGuiKey_ModShift, kAlt = ImGuiKey_ModAlt,
                     kSuper = ImGuiKey_ModSuper;
#endif
  switch (modifier) {
    case Modifier::ctrl:
      io.AddKeyEvent(kCtrl, down);
      break;
    case Modifier::shift:
      io.AddKeyEvent(kShift, down);
      break;
    case Modifier::alt:
      io.AddKeyEvent(kAlt, down);
      break;
    case Modifier::super:
      io.AddKeyEvent(kSuper, down);
      break;
  }
#else
  switch (modifier) {
    case Modifier::ctrl:
      io.KeyCtrl = down;
      break;
    case Modifier::shift:
      io.KeyShift = down;
      break;
    case Modifier::alt:
      io.KeyAlt = down;
      break;
    case Modifier::super:
      io.KeySuper = down;
      break;
  }
#endif
}

}  // namespace kv::ui::compat
