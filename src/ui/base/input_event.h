#pragma once
// The key and mouse-button events of one frame, as the window shell
// recorded them.

#include <cstdint>
#include <string>

namespace kv::ui {

// One key or mouse-button event of this frame, in the order the window
// system delivered them. Dear ImGui 1.86 keeps only the latest state of each
// key, so the window shell records them from its own callbacks.
struct InputEvent {
  enum class Kind : unsigned char { key, mouse_button };
  Kind kind = Kind::key;
  int code = 0;          // GLFW key or mouse-button number
  bool pressed = false;  // press (true) or release
  bool repeat = false;   // an auto-repeated key press
  std::string name;      // readable name of the key or button, e.g. "F", "LEFT"
  // Monotonic time the window system's callback saw it (0: not known). Edges
  // of one frame keep their own times, not the frame's.
  std::uint64_t time_ns = 0;
};

}  // namespace kv::ui
