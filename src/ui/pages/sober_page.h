#pragma once
// The Sober page: launcher, live telemetry, quality presets and FFlags.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/linux_input/keeper.h"
#include "sober/launcher/sober_config_writer.h"
#include "ui/app/layout.h"
#include "ui/widgets/colors.h"

namespace kv::ui {

class App;

struct SoberStatusLine {
  std::string text;
  Rgba8 colour;
};

// What the Sober page keeps between frames (held in App).
struct SoberPageState {
  std::string join_text;
  std::string pin_name;
  std::string pin_place;
  int debug_filter = 0;  // 0 all, 1 network, 2 errors
  std::optional<SoberStatusLine> status;
  // The custom-FFlags check and the text it was made for.
  std::optional<sober::FflagsCheck> fflags_check;
  std::optional<std::string> fflags_checked_text;
  // The FFlag allowlist in use (built-in or the configuration folder's file).
  std::optional<sober::LoadedAllowlist> allowlist;
  // The pre-bind step of a launch; null runs the keeper's ensure_keeper().
  std::function<input::PrebindStatus()> prebind;
};

void draw_sober_page(App& app, const std::vector<GlassPanel>& panels);

// The page's actions, as its buttons run them (status line, saving, the
// engine's pre-bind status). `link` empty launches Sober's home screen.
void sober_launch(App& app, const std::string& link);
void sober_apply(App& app);
void sober_kill_and_apply(App& app);
void sober_restore(App& app);
void sober_pin(App& app);

}  // namespace kv::ui
