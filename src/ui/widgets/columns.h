#pragma once
// The page columns inside the glass panels a page is drawn over.

#include "ui/base/layout.h"

namespace kv::ui {

// The window-sized root area without padding, border or background that the
// header and the page columns are drawn in (always call end_root()).
void begin_root(float width, float height);
void end_root();

// The page column's child area: the panel shrunk by 24 points.
[[nodiscard]] GlassPanel column_inner(const GlassPanel& panel);

// A page column: a child area over column_inner(panel), clipped to that area
// grown by 4. Returns false when nothing is to be drawn (always call
// end_column()).
bool begin_column(const char* id, const GlassPanel& panel);
void end_column();

// A full-width row 12 points high with a faint line through its middle.
void separator_row();

}  // namespace kv::ui
