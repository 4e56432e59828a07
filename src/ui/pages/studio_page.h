#pragma once
// The Studio page: background media on the left, the glass look on the right.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ui/app/layout.h"
#include "ui/media/media.h"

namespace kv::ui {

class App;

// What the Studio page keeps between frames (held in App).
struct StudioPageState {
  // How "Browse Image or Video" asks the user for a file; called on the
  // picker's worker (tests put their own in).
  std::function<std::optional<std::string>()> pick = [] { return pick_media_file(); };
};

void draw_studio_page(App& app, const std::vector<GlassPanel>& panels);

// Accent text typed into the hex field: applied when it is a valid colour.
// Returns whether the configuration changed.
bool apply_typed_accent(App& app);

}  // namespace kv::ui
