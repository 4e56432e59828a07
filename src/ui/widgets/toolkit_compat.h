#pragma once
// What differs between the Dear ImGui releases the program builds against
// (1.86 on Debian 12, 1.90 on Debian 13), in one place. The rest of the code
// and the headless tests call these instead of the version's own API.
//
// 1.87 replaced the keyboard input: keys were indices into io.KeyMap[] with
// their state in io.KeysDown[] and the modifiers in io.KeyCtrl and friends;
// they are now named keys (ImGuiKey_Enter) fed as events (io.AddKeyEvent),
// the modifiers included, and io.KeyCtrl is derived from those events every
// frame. 1.89 folded the "activate for text input" request (Enter on an item)
// into the activation request with a flag, and made Enter press a focused
// button as Space does.

#include <imgui.h>

namespace kv::ui::compat {

// The release compiled against, e.g. 18600 for 1.86.
inline constexpr int kImGuiVersion = IMGUI_VERSION_NUM;
// True from 1.87: keys are named and fed as events.
inline constexpr bool kNamedKeys = IMGUI_VERSION_NUM >= 18700;

// The keypad's Enter key (spelt ImGuiKey_KeyPadEnter before 1.87).
#if IMGUI_VERSION_NUM >= 18700
inline constexpr ImGuiKey kKeypadEnter = ImGuiKey_KeypadEnter;
#else
inline constexpr ImGuiKey kKeypadEnter = ImGuiKey_KeyPadEnter;
#endif

enum class Modifier { ctrl, shift, alt, super };

// Whether `key` went down this frame (with `repeat`, also each time a held key
// repeats).
[[nodiscard]] bool key_pressed(ImGuiKey key, bool repeat = true);
// Enter or the keypad's Enter went down this frame (repeats not counted).
[[nodiscard]] bool enter_pressed();

// The keyboard asked the item `id` (submitted last) to take typed text: Enter
// or the keypad's Enter on the focused item (before 1.87 the toolkit took
// only the main Enter for this).
[[nodiscard]] bool nav_asks_text_input(ImGuiID id);
// Enter on the focused item `id` (submitted last) presses it: true on the
// frame the toolkit does not do so itself (before 1.89 only Space pressed a
// focused button), so that a button answers Enter on every release. False
// inside BeginDisabled().
[[nodiscard]] bool nav_enter_presses(ImGuiID id);

// Inside BeginDisabled(): the toolkit ignores the pointer there, but Space
// (and from 1.89 Enter) still presses an item that kept the keyboard focus
// while it became disabled.
[[nodiscard]] bool item_disabled();
// ImGui::InvisibleButton, pressed by Enter too when it has the keyboard focus,
// and never while disabled.
bool invisible_button(const char* id, ImVec2 size);

// Feeding input by hand, as a platform backend does (the headless tests, a
// window shell of our own). `key` goes down or up; before 1.87 it is mapped to
// an index of its own in io.KeyMap when it has none. Feed either these or the
// legacy arrays, never both: 1.87 and later refuse the mix.
void feed_key(ImGuiIO& io, ImGuiKey key, bool down);
// Before 1.87, maps every toolkit key that has no index yet to its own
// (keyboard navigation refuses to run with Space unmapped); later, nothing.
void map_keys(ImGuiIO& io);
// Ctrl, Shift, Alt or Super held or let go; it stays until fed again.
void feed_modifier(ImGuiIO& io, Modifier modifier, bool down);

}  // namespace kv::ui::compat
