#pragma once
// The GUI window: GLFW with an OpenGL 3.3 core context, Dear ImGui on top,
// and the App driven once per toolkit frame until the window closes.

#include <expected>
#include <string>

#include "config/app_config.h"

namespace kv::ui {

inline constexpr int kWindowWidth = 1397;
inline constexpr int kWindowHeight = 761;
inline constexpr const char* kWindowTitle = "Korvanteth v3";

// Runs until the window closes, or `quit_fd` (when not -1) becomes readable:
// then the window closes as its close button closes it. The error is why
// the toolkit could not start.
[[nodiscard]] std::expected<void, std::string> run_window(const config::AppConfig& config, bool frameless,
                                                          int quit_fd = -1);

}  // namespace kv::ui
