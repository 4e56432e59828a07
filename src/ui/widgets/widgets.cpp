#include "ui/widgets/widgets.h"

#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "platform/text.h"
#include "ui/widgets/font_handles.h"
#include "ui/widgets/toolkit_compat.h"

namespace kv::ui {

namespace {

// Corner radius that makes the short ends half circles: a height of 34 gives 17, and 25 rounds up
// from 12.5 to 13.
float pill(float height) { return std::clamp(std::round(height * 0.5f), 0.0f, 255.0f); }

// Hashes the key on top of the current ID stack, so equal keys under different pushed IDs stay
// apart, while equal keys in one scope share input and animation state. Passing both ends means
// the view need not be null-terminated.
ImGuiID widget_id(std::string_view key) {
  return ImGui::GetCurrentWindow()->GetID(key.data(), key.data() + key.size());
}

// Adds an item of `size` at the cursor; false when it is clipped away.
bool allocate(ImGuiID id, ImVec2 size, ImRect& bb) {
  // The box is filled in before the clip test, so callers may use it even when this returns false.
  // ItemSize advances the layout in both cases, which keeps the content height the same whether or
  // not the item is on screen.
  ImGuiWindow* w = ImGui::GetCurrentWindow();
  bb = ImRect(w->DC.CursorPos, ImVec2(w->DC.CursorPos.x + size.x, w->DC.CursorPos.y + size.y));
  ImGui::ItemSize(size);
  return ImGui::ItemAdd(bb, id);
}

Response behave(const ImRect& bb, ImGuiID id, ImGuiButtonFlags flags = 0) {
  Response r;
  bool hovered = false, held = false;
  r.clicked = ImGui::ButtonBehavior(bb, id, &hovered, &held, flags);
  // Enter presses a focused button as Space does, on every toolkit release;
  // a disabled one that kept the focus is not pressed at all.
  r.clicked = !compat::item_disabled() && (r.clicked || compat::nav_enter_presses(id));
  r.hovered = hovered;
  r.pressed = held;
  r.dragged = held && ImGui::IsMouseDragging(ImGuiMouseButton_Left, 0.0f);
  return r;
}

ImVec2 centre(const ImRect& bb) { return ImVec2((bb.Min.x + bb.Max.x) * 0.5f, (bb.Min.y + bb.Max.y) * 0.5f); }

// The keyboard focus outline of the last item, `bb` grown by 2 points. The
// toolkit outlines only the items it paints itself, so without this a player
// moving with Tab or the arrows cannot see where the focus is.
void focus_ring(ImDrawList* dl, const ImRect& bb, float radius) {
  // Looks at the last item, so it has to run before the widget adds another one. The highlight
  // flag keeps the ring hidden while ImGui is not showing keyboard focus.
  if (!ImGui::IsItemFocused() || ImGui::GetCurrentContext()->NavDisableHighlight) return;
  dl->AddRect(ImVec2(bb.Min.x - 2, bb.Min.y - 2), ImVec2(bb.Max.x + 2, bb.Max.y + 2), to_imu32(kTextPrimary),
              std::min(radius + 2.0f, 255.0f), ImDrawFlags_None, 1.5f);
}

// Inside BeginDisabled() the toolkit ignores input on every item but dims
// only what it paints itself. The widgets paint their own shapes, so this
// scales the alpha of every vertex a widget added by the disabled alpha.
class DimWhenDisabled {
 public:
  DimWhenDisabled()
      : dl_(ImGui::GetWindowDrawList()),
        first_(dl_->VtxBuffer.Size),
        disabled_((ImGui::GetCurrentContext()->CurrentItemFlags & ImGuiItemFlags_Disabled) != 0) {}
  ~DimWhenDisabled() {
    if (!disabled_) return;
    const float a = ImGui::GetStyle().DisabledAlpha;
    for (int i = first_; i < dl_->VtxBuffer.Size; ++i) {
      ImU32& col = dl_->VtxBuffer[i].col;
      const auto alpha = static_cast<ImU32>(std::lround(static_cast<float>((col >> IM_COL32_A_SHIFT) & 0xFF) * a));
      col = (col & ~IM_COL32_A_MASK) | (alpha << IM_COL32_A_SHIFT);
    }
  }
  DimWhenDisabled(const DimWhenDisabled&) = delete;
  DimWhenDisabled& operator=(const DimWhenDisabled&) = delete;

 private:
  ImDrawList* dl_;
  int first_;
  bool disabled_;
};

// One map for the whole program, created on first use. The transparent comparator std::less<>
// allows lookups by string_view without building a std::string.
std::map<std::string, ItemRect, std::less<>>& item_rects() {
  static std::map<std::string, ItemRect, std::less<>> rects;
  return rects;
}

// Overwrites the entry of a label seen before, so the last item drawn with a label wins, and a key
// string is allocated just for new labels.
void record_item(std::string_view label, const ImRect& bb) {
  auto& rects = item_rects();
  const ItemRect r{bb.Min.x, bb.Min.y, bb.Max.x, bb.Max.y};
  if (auto it = rects.find(label); it != rects.end()) {
    it->second = r;
  } else {
    rects.emplace(std::string(label), r);
  }
}

}  // namespace

// Drawing adds and updates entries but removes none, so a widget that is no longer drawn keeps its
// last rectangle until this runs.
void clear_item_rects() { item_rects().clear(); }

void record_last_item(std::string_view label) {
  record_item(label, ImRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax()));
}

// Returns a copy in screen coordinates, so the result stays valid after the store is cleared or
// updated.
std::optional<ItemRect> find_item_rect(std::string_view label) {
  const auto& rects = item_rects();
  if (auto it = rects.find(label); it != rects.end()) return it->second;
  return std::nullopt;
}

namespace {

// A clickable item placed at the cursor: its box, this frame's mouse response
// and its hover animation.
struct ClickItem {
  ImRect bb;
  Response r;
  float hover_t = 0.0f;
  ImGuiID id = 0;
};

// None when the item is clipped away.
std::optional<ClickItem> click_item(std::string_view label, ImGuiID id, ImVec2 size) {
  ClickItem item;
  const bool visible = allocate(id, size, item.bb);
  record_item(label, item.bb);
  if (!visible) return std::nullopt;
  item.r = behave(item.bb, id);
  item.hover_t = animate(id, item.r.hovered);
  item.id = id;
  return item;
}

// What every clickable widget shares: nothing while its window skips items,
// dimmed while disabled, placed at the cursor with this frame's response;
// `paint(item, draw_list)` draws it unless it is clipped away.
template <typename Paint>
Response clickable(std::string_view label, ImVec2 size, Paint&& paint) {
  ImGuiWindow* w = ImGui::GetCurrentWindow();
  if (w->SkipItems) return {};
  const DimWhenDisabled dim;
  const auto item = click_item(label, widget_id(label), size);
  if (!item) return {};
  paint(*item, w->DrawList);
  return item->r;
}

}  // namespace

// Moves a stored value linearly towards 1 while on and towards 0 while off; a full run takes
// kAnimationTime seconds. An ID without a stored value starts at 0. Each call takes one step, so
// calling twice in a frame for the same ID doubles the speed.
float animate(ImGuiID id, bool on) {
  ImGuiStorage* st = ImGui::GetStateStorage();
  // Hashing with the ID as seed gives the animation its own slot in the window's storage, apart
  // from anything stored under the ID itself.
  const ImGuiID key = ImHashStr("##anim", 0, id);
  float t = st->GetFloat(key, 0.0f);
  const float step = ImGui::GetIO().DeltaTime / kAnimationTime;
  // The clamp stops a long frame from overshooting: 0.9 with a step of 0.25 ends at 1, not 1.15.
  t = std::clamp(on ? t + step : t - step, 0.0f, 1.0f);
  st->SetFloat(key, t);
  return t;
}

// FLT_MAX and a wrap width of 0 switch wrapping off, so this measures the text as draw_text paints
// it. Both need the same size and mono flag, or centred text lands off centre.
ImVec2 text_size(std::string_view text, float size, bool mono) {
  ImFont* f = ui_font(size, mono);
  return f->CalcTextSizeA(size, FLT_MAX, 0.0f, text.data(), text.data() + text.size());
}

namespace {

struct TextRecord {
  bool on = false;
  std::vector<std::string> texts;
};
TextRecord& text_record() {
  static TextRecord record;
  return record;
}
// Does nothing until recording is switched on, so ordinary frames do not allocate a string per
// text.
void note_text(std::string_view text) {
  if (TextRecord& r = text_record(); r.on) r.texts.emplace_back(text);
}

}  // namespace

// Clears the list when switching off as well as on, so read drawn_texts before ending a recording.
void record_drawn_texts(bool on) {
  text_record().on = on;
  text_record().texts.clear();
}

// Refers to the live list: later drawing can append to it and record_drawn_texts empties it, so
// copy what has to last.
const std::vector<std::string>& drawn_texts() { return text_record().texts; }

void draw_text(ImDrawList* dl, ImVec2 pos, std::string_view text, float size, Rgba8 colour, bool mono) {
  note_text(text);
  dl->AddText(ui_font(size, mono), size, pos, to_imu32(colour), text.data(), text.data() + text.size());
}

void text_line(std::string_view text, float size, Rgba8 colour, bool mono) {
  ImGuiWindow* w = ImGui::GetCurrentWindow();
  if (w->SkipItems) return;
  const ImVec2 sz = text_size(text, size, mono);
  ImRect bb;
  // ID 0 makes this a plain layout item that takes space but cannot be focused or activated.
  // Clipped text returns here and is not noted as drawn.
  if (!allocate(0, sz, bb)) return;
  draw_text(w->DrawList, bb.Min, text, size, colour, mono);
}

void wrapped_text(std::string_view text, float size, Rgba8 colour) {
  note_text(text);
  ImGui::PushFont(ui_font(size));
  ImGui::PushStyleColor(ImGuiCol_Text, ImGui::ColorConvertU32ToFloat4(to_imu32(colour)));
  // A wrap position of 0 means the right end of the content region. TextUnformatted then takes the
  // text literally, so a percent sign in it is not read as a format.
  ImGui::PushTextWrapPos(0.0f);
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::PopTextWrapPos();
  ImGui::PopStyleColor();
  ImGui::PopFont();
}

// Call between two chips. It first stays on the line, then breaks it if the next chip would cross
// the edge: at x 300 a 60 wide label needs 82, and 382 is past an edge of 380. The text size must
// match the one in SegmentChip.
void chip_row_next(std::string_view label, float right_edge, float spacing) {
  ImGui::SameLine(0.0f, spacing);
  if (ImGui::GetCursorScreenPos().x + segment_chip_width(text_size(label, 13.0f).x) > right_edge) ImGui::NewLine();
}

// The label starts 33 in, so 46 leaves 13 on its right. A 60 wide label gives 106; a 30 wide one
// would give 76 and is raised to 86.
float nav_tab_width(float label_width) { return std::max(label_width + 46.0f, 86.0f); }
float segment_chip_width(float label_width) { return std::max(label_width + 22.0f, 56.0f); }

// The usable track is inset by 8 at both ends, matching the drawing in SliderRow, so the width
// must exceed 16. With left 100, width 216 and range 0 to 50, x 158 is a quarter along and gives
// 12.5. Positions beyond the ends give min or max.
float slider_value_at(float x, float left, float width, float min, float max) {
  const float span = std::max(max - min, 0.000001f);
  const float f = std::clamp((x - (left + 8.0f)) / (width - 16.0f), 0.0f, 1.0f);
  return std::clamp(min + f * span, min, max);
}

// Compares both sides in lower case and takes the first match; a value that is not among the
// options is shown as it stands. The result borrows its characters, which is why ComboRow copies
// it before the value can change.
std::string_view combo_display_text(std::string_view value, std::span<const ComboOption> options) {
  const std::string lower = platform::ascii_lower(value);
  for (const auto& o : options)
    if (platform::ascii_lower(o.value) == lower) return o.display;
  return value;
}

// A press drops the brightening at once instead of fading it, which makes the button visibly
// darken under the pointer.
Rgba8 accent_button_fill(Rgba8 base, float hover_t, bool pressed) {
  if (pressed || hover_t <= 0.01f) return base;
  return mix(base, brighten(base, 14, 14, 14), hover_t);
}

Response AccentButton(std::string_view label, Glyph glyph, Rgba8 base, float width, float height) {
  return clickable(label, ImVec2(width, height), [&](const ClickItem& item, ImDrawList* dl) {
    const auto& [bb, r, t, id] = item;
    const float radius = pill(height);
    dl->AddRectFilled(bb.Min, bb.Max, to_imu32(accent_button_fill(base, t, r.pressed)), radius);
    focus_ring(dl, bb, radius);
    const Rgba8 fg = accent_label_colour(base);
    const ImVec2 ts = text_size(label, 15.0f);
    const ImVec2 c = centre(bb);
    const float content_left = c.x - (ts.x + 24.0f) * 0.5f;
    draw_glyph_centred(dl, glyph, ImVec2(content_left + 8.0f, c.y), 15.0f, fg);
    draw_text(dl, ImVec2(content_left + 24.0f, c.y - ts.y * 0.5f), label, 15.0f, fg);
  });
}

Response GhostButton(std::string_view label, std::optional<Glyph> glyph, float width, float height) {
  return clickable(label, ImVec2(width, height), [&](const ClickItem& item, ImDrawList* dl) {
    const auto& [bb, r, t, id] = item;
    const float radius = pill(height);
    dl->AddRectFilled(bb.Min, bb.Max, to_imu32(mix(rgb(255, 255, 255, 28), rgb(255, 255, 255, 42), t)), radius);
    dl->AddRect(bb.Min, bb.Max, to_imu32(from_premultiplied(255, 255, 255, 38)), radius, ImDrawFlags_None, 1.0f);
    focus_ring(dl, bb, radius);
    const Rgba8 fg = r.hovered ? kTextPrimary : kTextSecondary;
    const ImVec2 ts = text_size(label, 13.5f);
    const ImVec2 c = centre(bb);
    if (!glyph) {
      draw_text(dl, ImVec2(c.x - ts.x * 0.5f, c.y - ts.y * 0.5f), label, 13.5f, fg);
    } else {
      const float content_left = c.x - (ts.x + 21.0f) * 0.5f;
      draw_glyph_centred(dl, *glyph, ImVec2(content_left + 7.0f, c.y), 14.0f, fg);
      draw_text(dl, ImVec2(content_left + 21.0f, c.y - ts.y * 0.5f), label, 13.5f, fg);
    }
  });
}

Response IconButton(std::string_view key, Glyph glyph, bool danger, float size) {
  return clickable(key, ImVec2(size, size), [&](const ClickItem& item, ImDrawList* dl) {
    const auto& [bb, r, t, id] = item;
    const ImVec2 c = centre(bb);
    if (t > 0.01f) {
      const Rgba8 fill = danger ? rgb(248, 113, 113, static_cast<std::uint8_t>(std::lround(t * 65)))
                                : rgb(255, 255, 255, static_cast<std::uint8_t>(std::lround(t * 34)));
      dl->AddCircleFilled(c, size * 0.5f, to_imu32(fill));
    }
    focus_ring(dl, bb, size * 0.5f);
    draw_glyph_centred(dl, glyph, c, 0.48f * size, r.hovered ? kTextPrimary : kTextSecondary);
  });
}

Response NavTab(std::string_view label, Glyph glyph, bool selected) {
  const ImVec2 ts = text_size(label, 13.5f);
  return clickable(label, ImVec2(nav_tab_width(ts.x), 34.0f), [&](const ClickItem& item, ImDrawList* dl) {
    const auto& [bb, r, th, id] = item;
    const float tsel = animate(id + 1, selected);
    const long alpha = std::lround((1.0f - tsel) * th * 20.0f + 36.0f * tsel);
    if (alpha > 0) dl->AddRectFilled(bb.Min, bb.Max, to_imu32(rgb(255, 255, 255, static_cast<std::uint8_t>(alpha))), 17.0f);
    if (selected) dl->AddRect(bb.Min, bb.Max, to_imu32(rgb(255, 255, 255, 58)), 17.0f, ImDrawFlags_None, 1.0f);
    focus_ring(dl, bb, 17.0f);
    const Rgba8 fg = (selected || r.hovered) ? kTextPrimary : kTextSecondary;
    const float cy = centre(bb).y;
    draw_glyph_centred(dl, glyph, ImVec2(bb.Min.x + 19.0f, cy), 14.5f, fg);
    draw_text(dl, ImVec2(bb.Min.x + 33.0f, cy - ts.y * 0.5f), label, 13.5f, fg);
  });
}

Response SegmentChip(std::string_view label, bool selected, Rgba8 accent, float height) {
  const ImVec2 ts = text_size(label, 13.0f);
  return clickable(label, ImVec2(segment_chip_width(ts.x), height), [&](const ClickItem& item, ImDrawList* dl) {
    const auto& [bb, r, t, id] = item;
    const float radius = pill(height);
    Rgba8 fg;
    if (selected) {
      dl->AddRectFilled(bb.Min, bb.Max, to_imu32(with_alpha(accent, 52)), radius);
      dl->AddRect(bb.Min, bb.Max, to_imu32(with_alpha(accent, 190)), radius, ImDrawFlags_None, 1.0f);
      fg = kTextPrimary;
    } else {
      const auto a = static_cast<std::uint8_t>(std::lround(14.0f + 18.0f * t));
      dl->AddRectFilled(bb.Min, bb.Max, to_imu32(rgb(255, 255, 255, a)), radius);
      dl->AddRect(bb.Min, bb.Max, to_imu32(rgb(255, 255, 255, 28)), radius, ImDrawFlags_None, 1.0f);
      fg = r.hovered ? kTextPrimary : kTextSecondary;
    }
    focus_ring(dl, bb, radius);
    const ImVec2 c = centre(bb);
    draw_text(dl, ImVec2(c.x - ts.x * 0.5f, c.y - ts.y * 0.5f), label, 13.0f, fg);
  });
}

namespace {

// The switch itself at a given rectangle (already laid out by the caller).
bool switch_at(const ImRect& bb, ImGuiID id, bool& value, Rgba8 accent) {
  // A clipped switch takes no input and leaves the value alone; its animation stands still too.
  if (!ImGui::ItemAdd(bb, id)) return false;
  const Response r = behave(bb, id);
  bool changed = false;
  if (r.clicked) {
    value = !value;
    changed = true;
  }
  // Runs after the flip, so the knob starts moving in the frame of the click. The animation
  // follows the value, so a change made elsewhere also slides the knob.
  const float t = animate(id, value);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddRectFilled(bb.Min, bb.Max, to_imu32(mix(rgb(30, 30, 30, 30), accent, t)), 13.0f);
  dl->AddRect(bb.Min, bb.Max, to_imu32(rgb(255, 255, 255, 42)), 13.0f, ImDrawFlags_None, 1.0f);
  // Blends between the two end positions, 13 in from either side. For a 46 wide switch at x 0 that
  // is 13 when off, 33 when on and 18 at t 0.25.
  const float cx = (bb.Max.x - 13.0f) * t + (bb.Min.x + 13.0f) * (1.0f - t);
  dl->AddCircleFilled(ImVec2(cx, centre(bb).y), 9.5f, to_imu32(kTextPrimary));
  focus_ring(dl, bb, 13.0f);
  return changed;
}

}  // namespace

bool GlassSwitch(std::string_view key, bool& value, Rgba8 accent) {
  ImGuiWindow* w = ImGui::GetCurrentWindow();
  if (w->SkipItems) return false;
  const DimWhenDisabled dim;
  const ImGuiID id = widget_id(key);
  const ImVec2 pos = w->DC.CursorPos;
  const ImRect bb(pos, ImVec2(pos.x + 46.0f, pos.y + 25.0f));
  // The space is claimed here because switch_at adds the item without advancing the layout.
  ImGui::ItemSize(bb.GetSize());
  record_item(key, bb);
  return switch_at(bb, id, value, accent);
}

// Just the switch at the right end reacts; the text is painted without an item of its own. The
// title is the switch's ID and its recorded name, so titles must differ within one ID scope.
bool ToggleRow(std::string_view title, std::string_view description, bool& value, Rgba8 accent) {
  ImGuiWindow* w = ImGui::GetCurrentWindow();
  if (w->SkipItems) return false;
  const DimWhenDisabled dim;
  const ImVec2 pos = w->DC.CursorPos;
  const float width = ImGui::GetContentRegionAvail().x;
  const ImVec2 title_sz = text_size(title, 14.0f);
  const ImVec2 desc_sz = description.empty() ? ImVec2(0, 0) : text_size(description, 12.0f);
  const float text_h = title_sz.y + (description.empty() ? 0.0f : 2.0f + desc_sz.y);
  // The row grows with its text but stays tall enough for the 25 high switch; text and switch are
  // then each centred in it.
  const float height = std::max(kRowHeight, std::max(text_h, 25.0f));
  ImGui::ItemSize(ImVec2(width, height));
  ImDrawList* dl = w->DrawList;
  const float top = pos.y + (height - text_h) * 0.5f;
  draw_text(dl, ImVec2(pos.x, top), title, 14.0f, kTextPrimary);
  if (!description.empty()) draw_text(dl, ImVec2(pos.x, top + title_sz.y + 2.0f), description, 12.0f, kTextMuted);
  const float sy = pos.y + (height - 25.0f) * 0.5f;
  const ImRect sw(ImVec2(pos.x + width - 46.0f, sy), ImVec2(pos.x + width, sy + 25.0f));
  record_item(title, sw);
  return switch_at(sw, widget_id(title), value, accent);
}

namespace {

// Left/Right on the focused track: -1, +1 or 0. The toolkit reads the same
// press as a request to move the focus sideways; the slider keeps it.
int slider_arrow_press() {
  const bool left = compat::key_pressed(ImGuiKey_LeftArrow);
  const bool right = compat::key_pressed(ImGuiKey_RightArrow);
  if (left == right) return 0;
  ImGuiContext& g = *ImGui::GetCurrentContext();
  if (g.NavMoveScoringItems && (g.NavMoveDir == ImGuiDir_Left || g.NavMoveDir == ImGuiDir_Right))
    ImGui::NavMoveRequestCancel();
  return right ? 1 : -1;
}

// The typed-value box laid over the track; true when the text changed into
// a number.
bool slider_text_entry(const ImRect& bb, ImGuiID id, const std::string& key, float& value, float min, float max) {
  char buf[64];
  // The buffer is refilled from the value each frame. That does not disturb typing, because ImGui
  // edits its own copy while the box is active and writes back here on an edit.
  std::snprintf(buf, sizeof buf, "%g", static_cast<double>(value));
  ImGui::PushFont(ui_font(13.0f));
  // Pads the frame so that the text sits in the middle of the track: a height of 22 and a font of
  // 13 give 4.5 above and below.
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding,
                      ImVec2(8.0f, std::max((bb.GetHeight() - ImGui::GetFontSize()) * 0.5f, 0.0f)));
  const bool edited = ImGui::TempInputText(bb, id, key.c_str(), buf, sizeof buf,
                                           ImGuiInputTextFlags_CharsScientific | ImGuiInputTextFlags_AutoSelectAll);
  ImGui::PopStyleVar();
  ImGui::PopFont();
  if (!edited) return false;
  // Runs on each edit, so the value follows the typing. Half-typed text such as a lone minus sign
  // gives none and keeps the old value.
  const auto typed = slider_typed_value(buf, min, max);
  if (!typed || std::fabs(*typed - value) <= 0.000001f) return false;
  value = *typed;
  return true;
}

}  // namespace

// Without a step the unit is a hundredth of the range. From 50 in 0 to 200 one press gives 52, and
// a large one 70. The result is limited to the range but not snapped to multiples of the step.
float slider_key_step(float value, float min, float max, float step, int direction, bool large) {
  const float unit = step > 0.0f ? step : std::max(max - min, 0.000001f) / 100.0f;
  const float next = value + static_cast<float>(direction) * unit * (large ? 10.0f : 1.0f);
  return std::clamp(next, min, max);
}

std::optional<float> slider_typed_value(std::string_view text, float min, float max) {
  const std::string s(platform::trim(text));
  if (s.empty()) return std::nullopt;
  char* end = nullptr;
  const float v = std::strtof(s.c_str(), &end);
  // The whole text must be a number, so "12px" is refused, as are "nan", "inf" and numbers too big
  // for a float. A finite number outside the range is moved to the nearer end.
  if (end != s.c_str() + s.size() || !std::isfinite(v)) return std::nullopt;
  return std::clamp(v, min, max);
}

bool SliderRow(std::string_view label, std::string_view value_text, float& value, float min, float max, Rgba8 accent,
               float step) {
  ImGuiWindow* w = ImGui::GetCurrentWindow();
  if (w->SkipItems) return false;
  const DimWhenDisabled dim;
  const float width = ImGui::GetContentRegionAvail().x;
  ImDrawList* dl = w->DrawList;
  // First line: label and value text.
  const ImVec2 ls = text_size(label, 13.5f);
  const ImVec2 vs = text_size(value_text, 13.5f, true);
  const float line_h = std::max(ls.y, vs.y);
  ImRect line;
  if (allocate(0, ImVec2(width, line_h), line)) {
    draw_text(dl, line.Min, label, 13.5f, kTextSecondary);
    draw_text(dl, ImVec2(line.Max.x - vs.x, line.Min.y + (line_h - vs.y) * 0.5f), value_text, 13.5f, kTextPrimary,
              true);
  }
  // Second line: the track. Its identity starts with "##" so that the typed
  // value box, which shares it, draws no label of its own.
  const std::string key = "##" + std::string(label);
  const ImGuiID id = widget_id(key);
  ImRect bb;
  const bool visible = allocate(id, ImVec2(width, 22.0f), bb);
  record_item(label, bb);
  if (!visible) return false;

  ImGuiContext& g = *ImGui::GetCurrentContext();
  const ImGuiIO& io = ImGui::GetIO();
  const bool disabled = (g.CurrentItemFlags & ImGuiItemFlags_Disabled) != 0;
  const bool start_typing =
      !disabled && ((ImGui::IsItemHovered() && io.MouseClicked[0] && io.KeyCtrl) || compat::nav_asks_text_input(id));
  if (start_typing || ImGui::TempInputIsActive(id)) return slider_text_entry(bb, id, key, value, min, max);

  const Response r = behave(bb, id, ImGuiButtonFlags_PressedOnClick);
  bool changed = false;
  // Only the pointer sets a value: a keyboard activation of the track must
  // not move it to wherever the pointer happens to be.
  const bool by_pointer = g.ActiveIdSource == ImGuiInputSource_Mouse;
  if ((r.pressed || r.clicked) && by_pointer) {
    const float next = slider_value_at(io.MousePos.x, bb.Min.x, bb.GetWidth(), min, max);
    if (std::fabs(next - value) > 0.000001f) {
      value = next;
      changed = true;
    }
  }
  if (!disabled && ImGui::IsItemFocused()) {
    if (const int direction = slider_arrow_press(); direction != 0) {
      const float next = slider_key_step(value, min, max, step, direction, io.KeyShift);
      if (std::fabs(next - value) > 0.000001f) {
        value = next;
        changed = true;
      }
    }
  }
  const float span = std::max(max - min, 0.000001f);
  const float f = std::clamp((value - min) / span, 0.0f, 1.0f);
  const float cy = centre(bb).y;
  const float tl = bb.Min.x + 8.0f, tr = bb.Max.x - 8.0f;
  const float kx = tl + (tr - tl) * f;
  dl->AddRectFilled(ImVec2(tl, cy - 3.0f), ImVec2(tr, cy + 3.0f), to_imu32(rgb(255, 255, 255, 28)), 3.0f);
  if (kx > tl) dl->AddRectFilled(ImVec2(tl, cy - 3.0f), ImVec2(kx, cy + 3.0f), to_imu32(accent), 3.0f);
  const float kr = (r.hovered || r.pressed) ? 8.5f : 7.2f;
  dl->AddCircleFilled(ImVec2(kx, cy), kr, to_imu32(kTextPrimary));
  dl->AddCircle(ImVec2(kx, cy), kr, to_imu32(accent), 0, 1.5f);
  focus_ring(dl, bb, 11.0f);
  return changed;
}

bool ComboRow(std::string_view label, std::string_view identity, std::string& value,
              std::span<const ComboOption> options) {
  ImGuiWindow* w = ImGui::GetCurrentWindow();
  if (w->SkipItems) return false;
  const ImVec2 start = w->DC.CursorPos;
  const float width = ImGui::GetContentRegionAvail().x;
  const ImVec2 ls = text_size(label, 13.5f);
  {
    const DimWhenDisabled dim;  // the combo box itself is dimmed by the toolkit
    draw_text(w->DrawList, ImVec2(start.x, start.y + (kRowHeight - ls.y) * 0.5f), label, 13.5f, kTextSecondary);
  }

  bool changed = false;
  ImGui::PushFont(ui_font(13.0f));
  const float frame_h = ImGui::GetFrameHeight();
  // Places the 178 wide box at the right end of the row. The font is pushed before this because
  // the frame height, used for centring, depends on it.
  ImGui::SetCursorScreenPos(ImVec2(start.x + width - 178.0f, start.y + (kRowHeight - frame_h) * 0.5f));
  ImGui::SetNextItemWidth(178.0f);
  ImGui::PushStyleColor(ImGuiCol_Text, ImGui::ColorConvertU32ToFloat4(to_imu32(kTextPrimary)));
  const std::string shown(combo_display_text(value, options));
  const std::string id = "##" + std::string(identity);
  const ImVec2 box_min = ImGui::GetCursorScreenPos();
  record_item(identity, ImRect(box_min, ImVec2(box_min.x + ImGui::CalcItemWidth(), box_min.y + frame_h)));
  // Built after the cursor and width are set, since a combo field measures its box on
  // construction. The ID must be the string given to BeginCombo, or the open state would be looked
  // up for another popup.
  std::optional<GlassField> field;
  field.emplace(id, accent_of_style(), true);
  if (ImGui::BeginCombo(id.c_str(), shown.c_str())) {
    const std::string lower = platform::ascii_lower(value);
    for (const auto& o : options) {
      const bool is_current = platform::ascii_lower(o.value) == lower;
      const std::string line(o.display);
      // The option's value serves as the ID, so two options with the same display text remain
      // separate entries.
      ImGui::PushID(o.value.data(), o.value.data() + o.value.size());
      // Stores the option's own spelling. Picking the current entry again also counts as a change.
      if (ImGui::Selectable(line.c_str(), is_current)) {
        value = std::string(o.value);
        changed = true;
      }
      ImGui::PopID();
    }
    ImGui::EndCombo();
  }
  // Destroyed by hand here because it pushed its colours on top of the text colour, and ImGui's
  // style stack has to be unwound in reverse order.
  field.reset();
  ImGui::PopStyleColor();
  ImGui::PopFont();
  // Goes back to the row's start and claims the row as one item, so it is kRowHeight tall whatever
  // the combo box did to the cursor.
  ImGui::SetCursorScreenPos(start);
  ImGui::Dummy(ImVec2(width, kRowHeight));
  return changed;
}

// The accent the glass style was applied with (its check-mark colour).
Rgba8 accent_of_style() {
  // Unpacks red, green and blue, each cast keeping the low 8 bits after the shift. The style
  // colour's alpha is not read.
  const ImU32 c = ImGui::GetColorU32(ImGuiCol_CheckMark, 1.0f);
  return rgb(static_cast<std::uint8_t>(c >> IM_COL32_R_SHIFT), static_cast<std::uint8_t>(c >> IM_COL32_G_SHIFT),
             static_cast<std::uint8_t>(c >> IM_COL32_B_SHIFT));
}

FieldStroke field_stroke(FieldState state, Rgba8 accent) {
  switch (state) {
    case FieldState::hovered:
      return {accent, 1.5f};
    case FieldState::active:
    case FieldState::open:
      return {accent, 1.0f};
    case FieldState::inactive:
      break;
  }
  return {rgb(255, 255, 255, 68), 1.0f};
}

GlassField::GlassField(std::string_view identity, Rgba8 accent, bool combo)
    : id_(widget_id(identity)), accent_(accent), combo_(combo), dl_(ImGui::GetWindowDrawList()) {
  // A combo box's frame is the item the toolkit lays out next; its popup
  // becomes the current window, so the box is measured here.
  min_ = ImGui::GetCursorScreenPos();
  max_ = ImVec2(min_.x + ImGui::CalcItemWidth(), min_.y + ImGui::GetFrameHeight());
  // Rebuilds the ID that BeginCombo derives for its popup, so the open state is known before the
  // box is drawn and can pick its fill.
  open_ = combo_ && ImGui::IsPopupOpen(ImHashStr("##ComboPopup", 0, id_), ImGuiPopupFlags_None);
  // Turns off ImGui's own frame border, so that the outline drawn by the destructor is the only
  // one.
  ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 0.0f);
  const ImVec4 open_fill = ImGui::ColorConvertU32ToFloat4(to_imu32(kOpenFieldFill));
  // Both colours are pushed in either state, which keeps the count equal to the two popped by the
  // destructor.
  ImGui::PushStyleColor(ImGuiCol_FrameBg, open_ ? open_fill : ImGui::GetStyleColorVec4(ImGuiCol_FrameBg));
  ImGui::PushStyleColor(ImGuiCol_FrameBgHovered, open_ ? open_fill : ImGui::GetStyleColorVec4(ImGuiCol_FrameBgHovered));
}

GlassField::~GlassField() {
  ImGui::PopStyleColor(2);
  ImGui::PopStyleVar();
  const ImGuiContext& g = *ImGui::GetCurrentContext();
  // Without a combo the field is whatever item came last, so the object has to end right after the
  // control, before another item is added.
  if (!combo_) {
    min_ = ImGui::GetItemRectMin();
    max_ = ImGui::GetItemRectMax();
  }
  FieldState state = FieldState::inactive;
  // The first match wins: open, then active, then hovered. A field being edited under the pointer
  // therefore gets the thinner active outline, not the hover one.
  if (open_) {
    state = FieldState::open;
  } else if (g.ActiveId == id_ || (!combo_ && ImGui::IsItemActive())) {
    state = FieldState::active;
  } else if (g.HoveredId == id_ || (!combo_ && ImGui::IsItemHovered())) {
    state = FieldState::hovered;
  }
  if ((g.CurrentItemFlags & ImGuiItemFlags_Disabled) != 0) state = FieldState::inactive;
  const FieldStroke stroke = field_stroke(state, accent_);
  Rgba8 colour = stroke.colour;
  // The outline is painted by hand, so it is dimmed by hand: alpha 68 at a disabled alpha of 0.6
  // becomes 41.
  if ((g.CurrentItemFlags & ImGuiItemFlags_Disabled) != 0)
    colour = with_alpha(colour, static_cast<std::uint8_t>(std::lround(colour.a * g.Style.DisabledAlpha)));
  dl_->AddRect(min_, max_, to_imu32(colour), g.Style.FrameRounding, ImDrawFlags_None, stroke.width);
}

bool CommitField(const char* id, std::string& text, float width, ImVec2 padding, Rgba8 accent) {
  ImGui::PushFont(ui_font(13.0f));
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, padding);
  ImGui::SetNextItemWidth(width);
  bool entered = false, left_field = false;
  {
    const GlassField field(id, accent);
    entered = ImGui::InputText(id, &text, ImGuiInputTextFlags_EnterReturnsTrue);
    left_field = ImGui::IsItemDeactivated();
  }
  ImGui::PopStyleVar();
  ImGui::PopFont();
  return entered || left_field;
}

void StatusDot(std::string_view text, Rgba8 colour) {
  ImGuiWindow* w = ImGui::GetCurrentWindow();
  if (w->SkipItems) return;
  const DimWhenDisabled dim;
  const ImVec2 ts = text_size(text, 12.5f);
  const float h = std::max(9.0f, ts.y);
  ImRect bb;
  // Nine for the dot and seven for the gap, which is why the text starts at 16.
  if (!allocate(0, ImVec2(9.0f + 7.0f + ts.x, h), bb)) return;
  const float cy = centre(bb).y;
  w->DrawList->AddCircleFilled(ImVec2(bb.Min.x + 4.5f, cy), 4.2f, to_imu32(colour));
  draw_text(w->DrawList, ImVec2(bb.Min.x + 16.0f, cy - ts.y * 0.5f), text, 12.5f, kTextPrimary);
}

void MetricTile(std::string_view caption, std::string_view value_text, Rgba8 colour) {
  // The group turns both lines into one item, so a caller can put the next tile beside it with
  // SameLine. The horizontal spacing is kept; the vertical one is narrowed to 3.
  ImGui::BeginGroup();
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 3.0f));
  text_line(caption, 12.0f, kTextMuted);
  text_line(value_text, 22.0f, colour, true);
  ImGui::PopStyleVar();
  ImGui::EndGroup();
}

void SectionTitle(std::string_view text) { text_line(text, 16.0f, kTextPrimary); }

float gap_advance(float points, float item_spacing) {
  // ImGui has already added its item spacing after the previous item, so it is taken off: 12
  // points with a spacing of 8 advance by 4. A gap smaller than the spacing is negative and moves
  // the cursor back up.
  return points - item_spacing;
}

void space(float points) {
  ImGuiWindow* w = ImGui::GetCurrentWindow();
  if (w->SkipItems) return;
  // Nothing above yet: no item spacing was left to take back.
  const bool first = w->DC.CursorPos.y <= w->DC.CursorStartPos.y;
  const float advance = first ? points : gap_advance(points, ImGui::GetStyle().ItemSpacing.y);
  ImGui::SetCursorPosY(ImGui::GetCursorPosY() + advance);
}
// Captions wrap to the column so long hints stay inside the glass.
void Caption(std::string_view text) { wrapped_text(text, 12.0f, kTextMuted); }

void LogConsole(std::string_view identity, std::span<const std::string> lines, float max_height) {
  ImGuiWindow* w = ImGui::GetCurrentWindow();
  if (w->SkipItems) return;
  const float width = ImGui::GetContentRegionAvail().x;
  const float line_h = text_size("Ag", 12.0f).y;
  // Counts at least one row, which leaves room for the placeholder text when there are no lines.
  const float rows = static_cast<float>(std::max<std::size_t>(lines.size(), 1));
  // With a line height of 14, ten lines need 160, so a max_height of 120 caps the view and the
  // rest scrolls. Wrapped lines count as one row here, so long ones can start the scrolling
  // earlier.
  const float inner_h = std::min(max_height, rows * (line_h + 2.0f));
  const ImVec2 pos = w->DC.CursorPos;
  const ImVec2 outer_max(pos.x + width, pos.y + inner_h + 20.0f);
  w->DrawList->AddRectFilled(pos, outer_max, to_imu32(from_premultiplied(8, 11, 16, 128)), 12.0f);
  w->DrawList->AddRect(pos, outer_max, to_imu32(from_premultiplied(255, 255, 255, 26)), 12.0f, ImDrawFlags_None, 1.0f);
  ImGui::SetCursorScreenPos(ImVec2(pos.x + 10.0f, pos.y + 10.0f));
  const std::string child_id(identity);
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0.0f, 2.0f));
  if (ImGui::BeginChild(child_id.c_str(), ImVec2(width - 20.0f, inner_h), false, ImGuiWindowFlags_NoBackground)) {
    // Follow the newest line while the view is at the end (as it starts);
    // once the player scrolls up the view stays where he put it until he
    // scrolls back down. The end is as the last frame laid it out.
    const bool follow = ImGui::GetScrollY() >= ImGui::GetScrollMaxY() - 1.0f;
    record_item(child_id + " view", ImRect(ImGui::GetWindowPos(),
                                           ImVec2(ImGui::GetWindowPos().x + ImGui::GetWindowSize().x,
                                                  ImGui::GetWindowPos().y + ImGui::GetWindowSize().y)));
    if (lines.empty()) {
      text_line("Waiting for telemetry events...", 12.0f, kTextMuted);
    } else {
      // Lines wrap at the console's width, so each has its own height: at
      // most a few hundred short lines, laid out whole.
      for (const std::string& line : lines) wrapped_text(line, 12.0f, kTextSecondary);
      record_last_item(child_id + " last line");
    }
    // Aligns the bottom of the view with the last item laid out, so this has to come after the
    // lines.
    if (follow) ImGui::SetScrollHereY(1.0f);
  }
  // ImGui requires EndChild whatever BeginChild returned, so it stands outside the condition.
  ImGui::EndChild();
  ImGui::PopStyleVar();
  // Claims the painted box, padding included, as one item; the child covered just the inner part,
  // and what follows would otherwise overlap the lower edge.
  ImGui::SetCursorScreenPos(pos);
  ImGui::Dummy(ImVec2(width, inner_h + 20.0f));
}

}  // namespace kv::ui
