#pragma once
// The Studio page: background media on the left, the glass look on the right.

#include <vector>

#include "ui/app/layout.h"

namespace kv::ui {

class App;

void draw_studio_page(App& app, const std::vector<GlassPanel>& panels);

// Accent text typed into the hex field: applied when it is a valid colour.
// Returns whether the configuration changed.
bool apply_typed_accent(App& app);

}  // namespace kv::ui
