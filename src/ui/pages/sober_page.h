#pragma once
// The Sober page: launcher, live telemetry, quality presets and FFlags.

#include <vector>

#include "ui/app/layout.h"

namespace kv::ui {

class App;

// What the Sober page keeps between frames (held in App).
struct SoberPageState {};

void draw_sober_page(App& app, const std::vector<GlassPanel>& panels);

}  // namespace kv::ui
