#pragma once
// The program's twenty vector icons, drawn into a square box in one colour.

#include <imgui.h>

#include "ui/widgets/colors.h"

namespace kv::ui {

inline constexpr int kGlyphCount = 20;

// Draws glyph `id` (0..19; others draw nothing) into the square box whose
// top-left corner is `min` and side `side`.
void draw_glyph(ImDrawList* dl, int id, ImVec2 min, float side, Rgba8 colour);

// Same, into a box of `side` centred at `centre`.
inline void draw_glyph_centred(ImDrawList* dl, int id, ImVec2 centre, float side, Rgba8 colour) {
  draw_glyph(dl, id, ImVec2(centre.x - side * 0.5f, centre.y - side * 0.5f), side, colour);
}

}  // namespace kv::ui
