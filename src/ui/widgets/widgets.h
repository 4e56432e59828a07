#pragma once
// The program's own widgets, painted with the toolkit's shape primitives on
// top of the glass panels. Each allocates its rectangle in the current layout
// and reports how the pointer met it.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <imgui.h>

#include "ui/widgets/colors.h"
#include "ui/widgets/glyph.h"

namespace kv::ui {

// Hover and selection animations take this long to run from 0 to 1.
inline constexpr float kAnimationTime = 0.18f;
// Minimum height of a full-width row: the style's interact height.
inline constexpr float kRowHeight = 32.0f;

struct Response {
  bool hovered = false;
  bool pressed = false;  // a button went down on it and is still down
  bool clicked = false;  // a primary click was released on it (or keyboard activation)
  bool dragged = false;
};

// A value moving linearly towards 1 while `on` holds and towards 0 otherwise,
// stored in the window's state under `id`.
float animate(ImGuiID id, bool on);

// Text helpers in the registered faces.
ImVec2 text_size(std::string_view text, float size, bool mono = false);
void draw_text(ImDrawList* dl, ImVec2 pos, std::string_view text, float size, Rgba8 colour, bool mono = false);
// A line of text laid out as an item.
void text_line(std::string_view text, float size, Rgba8 colour, bool mono = false);
// Text of one size and colour wrapped to the available width.
void wrapped_text(std::string_view text, float size, Rgba8 colour);
// In a wrapping row of chips: places the next chip (label) on the same line
// `spacing` after the last one (the style's spacing when negative), or on a
// new line when it would pass `right_edge`. Call before every chip but the first.
void chip_row_next(std::string_view label, float right_edge, float spacing = -1.0f);

Response AccentButton(std::string_view label, int glyph, Rgba8 base, float width, float height);
Response GhostButton(std::string_view label, std::optional<int> glyph, float width, float height);
Response IconButton(std::string_view id, int glyph, bool danger, float size);
Response NavTab(std::string_view label, int glyph, bool selected);
Response SegmentChip(std::string_view label, bool selected, Rgba8 accent, float height);
bool GlassSwitch(std::string_view id, bool& value, Rgba8 accent);
bool ToggleRow(std::string_view title, std::string_view description, bool& value, Rgba8 accent);
bool SliderRow(std::string_view label, std::string_view value_text, float& value, float min, float max, Rgba8 accent);

struct ComboOption {
  std::string_view value;
  std::string_view display;
};
bool ComboRow(std::string_view label, std::string_view identity, std::string& value,
              std::span<const ComboOption> options);

void StatusDot(std::string_view text, Rgba8 colour);
void MetricTile(std::string_view caption, std::string_view value_text, Rgba8 colour);
void SectionTitle(std::string_view text);
void Caption(std::string_view text);
void LogConsole(std::string_view identity, std::span<const std::string> lines, float max_height);

// Where this frame placed each labelled widget (buttons, chips, tabs,
// switches, sliders, combos), in window points, keyed by label (or identity).
// UI automation lays a page out headless with the same fonts and clicks the
// real window there. Cleared by the caller; the last widget of a label wins.
struct ItemRect {
  float left = 0, top = 0, right = 0, bottom = 0;
  [[nodiscard]] float centre_x() const { return (left + right) * 0.5f; }
  [[nodiscard]] float centre_y() const { return (top + bottom) * 0.5f; }
};
void clear_item_rects();
// Records a widget the page drew with the toolkit's own items (the last item).
void record_last_item(std::string_view label);
[[nodiscard]] std::optional<ItemRect> find_item_rect(std::string_view label);

// Every text the widgets painted while recording is on, in painting order,
// so a test can read what a page shows. Off unless a test turns it on.
void record_drawn_texts(bool on);
[[nodiscard]] const std::vector<std::string>& drawn_texts();

// Pure rules the widgets apply, callable from tests.
[[nodiscard]] float nav_tab_width(float label_width);
[[nodiscard]] float segment_chip_width(float label_width);
// The value a slider takes with the pointer at `x` over a slider area that
// starts at `left` and is `width` wide.
[[nodiscard]] float slider_value_at(float x, float left, float width, float min, float max);
// What a closed combo box shows for `value`.
[[nodiscard]] std::string_view combo_display_text(std::string_view value, std::span<const ComboOption> options);
// Hover colour of an accent button.
[[nodiscard]] Rgba8 accent_button_fill(Rgba8 base, float hover_t, bool pressed);

}  // namespace kv::ui
