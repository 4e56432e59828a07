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

#include "ui/base/colors.h"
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

Response AccentButton(std::string_view label, Glyph glyph, Rgba8 base, float width, float height);
Response GhostButton(std::string_view label, std::optional<Glyph> glyph, float width, float height);
Response IconButton(std::string_view id, Glyph glyph, bool danger, float size);
Response NavTab(std::string_view label, Glyph glyph, bool selected);
Response SegmentChip(std::string_view label, bool selected, Rgba8 accent, float height);
bool GlassSwitch(std::string_view id, bool& value, Rgba8 accent);
bool ToggleRow(std::string_view title, std::string_view description, bool& value, Rgba8 accent);
// A focused slider moves by `step` with the Left/Right arrows and by ten steps
// with Shift held (a step of 0 means one hundredth of the range); Ctrl+click or
// Enter on it types a value instead. Callers that store the value in coarser
// units pass at least one such unit as the step, so a key press always lands
// on the next stored value.
bool SliderRow(std::string_view label, std::string_view value_text, float& value, float min, float max, Rgba8 accent,
               float step = 0.0f);

struct ComboOption {
  std::string_view value;
  std::string_view display;
};
bool ComboRow(std::string_view label, std::string_view identity, std::string& value,
              std::span<const ComboOption> options);

// Text fields and combo boxes in the glass look. The toolkit fills the frame
// by state (idle, hovered, active); its single border colour cannot follow
// the state, so a GlassField switches that border off and strokes the frame
// itself. Construct it right before the toolkit's field or combo box, with
// the same identity, font and padding, and let it go after the field (after
// EndCombo for a combo box).
enum class FieldState : unsigned char { inactive, hovered, active, open };
struct FieldStroke {
  Rgba8 colour;
  float width = 1.0f;
};
[[nodiscard]] FieldStroke field_stroke(FieldState state, Rgba8 accent);
// Fill of a combo box while its list is open.
inline constexpr Rgba8 kOpenFieldFill = rgb(22, 28, 38, 240);

// The accent the glass style was applied with.
[[nodiscard]] Rgba8 accent_of_style();

class GlassField {
 public:
  GlassField(std::string_view identity, Rgba8 accent, bool combo = false);
  ~GlassField();
  GlassField(const GlassField&) = delete;
  GlassField& operator=(const GlassField&) = delete;

 private:
  ImGuiID id_ = 0;
  Rgba8 accent_;
  bool combo_ = false;
  bool open_ = false;
  ImDrawList* dl_ = nullptr;
  ImVec2 min_, max_;
};

// A one-line text field in the 13-point face, `width` wide with `padding`
// around its text, whose edit counts once it is committed: true when Enter
// was pressed in it or it lost the focus.
bool CommitField(const char* id, std::string& text, float width, ImVec2 padding, Rgba8 accent);

void StatusDot(std::string_view text, Rgba8 colour);
void MetricTile(std::string_view caption, std::string_view value_text, Rgba8 colour);
void SectionTitle(std::string_view text);
// Leaves exactly `points` between the item above and the next one (the
// layout's item spacing included, not added on top).
void space(float points);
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
// The value a focused slider takes after one arrow press: `direction` -1 or
// +1, ten steps with Shift; clamped to the range.
[[nodiscard]] float slider_key_step(float value, float min, float max, float step, int direction, bool large);
// The value typed into a slider: none when the text is not a number.
[[nodiscard]] std::optional<float> slider_typed_value(std::string_view text, float min, float max);
// How far the cursor moves down for a gap of `points` after an item that
// already left `item_spacing` below itself.
[[nodiscard]] float gap_advance(float points, float item_spacing);
// Hover colour of an accent button.
[[nodiscard]] Rgba8 accent_button_fill(Rgba8 base, float hover_t, bool pressed);

}  // namespace kv::ui
