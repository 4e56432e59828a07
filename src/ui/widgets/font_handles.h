#pragma once
// The faces the widgets and pages draw text in. The application shell
// registers them (ui/app/fonts.h builds the atlas and hands them over); the
// widgets only pick one by size.

#include <imgui.h>

#include <vector>

namespace kv::ui {

struct SizedFont {
  float size;
  ImFont* font;
};

// Replaces the registered faces of both families.
void set_ui_fonts(std::vector<SizedFont> sans, std::vector<SizedFont> mono);

// The registered font nearest to `size` points (the toolkit's current font
// while none is registered).
[[nodiscard]] ImFont* ui_font(float size, bool mono = false);

}  // namespace kv::ui
