#pragma once
// The Clash page: the engine's live state, profiles, tuning and bindings.

#include <vector>

#include "ui/app/layout.h"

namespace kv::ui {

class App;

// What the Clash page keeps between frames (held in App).
struct ClashPageState {};

void draw_clash_page(App& app, const std::vector<GlassPanel>& panels);

}  // namespace kv::ui
