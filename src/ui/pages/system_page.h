#pragma once
// The System page: kernel-module manager, latency audit and the delivery sandbox.

#include <vector>

#include "ui/app/layout.h"

namespace kv::ui {

class App;

// What the System page keeps between frames (held in App).
struct SystemPageState {};

void draw_system_page(App& app, const std::vector<GlassPanel>& panels);

}  // namespace kv::ui
