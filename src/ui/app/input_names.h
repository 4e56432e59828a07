#pragma once
// Readable, stable names of GLFW keys and mouse buttons: "F", "SPACE",
// "LEFT_SHIFT", "KP_1"; buttons "LEFT", "RIGHT", "MIDDLE", "4" ... "8". An
// unknown code reads as its number. The window shell names each InputEvent
// with them.

#include <string>

namespace kv::ui {

[[nodiscard]] std::string key_event_name(int glfw_key);
[[nodiscard]] std::string button_event_name(int glfw_button);

}  // namespace kv::ui
