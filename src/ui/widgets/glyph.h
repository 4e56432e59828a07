#pragma once
// The program's twenty vector icons, drawn into a square box in one colour.

#include <imgui.h>

#include <cstdint>

#include "ui/base/colors.h"

namespace kv::ui {

// One name per icon, by its shape. The values are the icons' fixed numbers.
enum class Glyph : std::uint8_t {
  bolt = 0,   // lightning bolt: the brand mark, "Clash"
  diamond,    // diamond with a ring: "Sober"
  target,     // ring with four ticks: "Mods"
  picture,    // framed mountain and sun: "Studio", skyboxes
  pulse,      // heartbeat line: benchmarks
  play,       // filled triangle
  stop,       // filled square
  pause,      // two filled bars
  upload,     // arrow up out of a tray: pickers and imports
  reset,      // circular arrow: reset, restore, re-scan
  copy,       // two overlapping sheets
  check,      // tick
  warning,    // triangle with an exclamation mark
  minimise,   // window minimise bar
  close,      // window close cross
  trash,      // bin: remove buttons
  shield,     // shield: pre-bind
  folder,     // folder: open a folder
  chip,       // chip with pins: "System", the kernel module
  plus,       // plus sign: pin
};

inline constexpr int kGlyphCount = static_cast<int>(Glyph::plus) + 1;

// Draws `glyph` into the square box whose top-left corner is `min` and side
// `side`.
void draw_glyph(ImDrawList* dl, Glyph glyph, ImVec2 min, float side, Rgba8 colour);

// Same, into a box of `side` centred at `centre`.
inline void draw_glyph_centred(ImDrawList* dl, Glyph glyph, ImVec2 centre, float side, Rgba8 colour) {
  draw_glyph(dl, glyph, ImVec2(centre.x - side * 0.5f, centre.y - side * 0.5f), side, colour);
}

}  // namespace kv::ui
