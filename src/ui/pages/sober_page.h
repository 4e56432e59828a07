#pragma once
// The Sober page: launcher, live telemetry, quality presets and FFlags.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "engine/runtime/engine_controller.h"
#include "sober/launcher/sober_config_writer.h"
#include "sober/launcher/sober_launcher.h"
#include "sober/launcher/sober_paths.h"
#include "sober/telemetry/telemetry_snapshot.h"
#include "ui/base/colors.h"
#include "ui/base/layout.h"
#include "ui/base/machine_facts.h"
#include "ui/pages/page.h"
#include "ui/pages/sober_rules.h"

namespace kv::ui {

struct SoberStatusLine {
  std::string text;
  Rgba8 colour;
};

class SoberPage final : public TwoColumnPage {
 public:
  // What the page reads and drives.
  struct Sources {
    const sober::SoberPaths& paths;
    // Sober's status: read afresh by the shell's refresh and after an action.
    std::shared_ptr<sober::SoberStatus> status;
    const sober::TelemetrySnapshot& telemetry;
    const MachineFacts& machine;
    // A launch's pre-bind status goes to the engine (none in headless runs).
    std::shared_ptr<engine::EngineController> engine;
  };

  // What the page keeps between frames.
  struct State {
    SoberSubpage subpage = SoberSubpage::launcher;
    std::string join_text;
    std::string pin_name;
    std::string pin_place;
    DebugFilter debug_filter = DebugFilter::all;
    std::optional<SoberStatusLine> status;
    // The custom-FFlags check and the text it was made for.
    std::optional<sober::FflagsCheck> fflags_check;
    std::optional<std::string> fflags_checked_text;
    // The FFlag allowlist in use (built-in or the configuration folder's file).
    std::optional<sober::LoadedAllowlist> allowlist;
    // The pre-bind step of a launch; null asks the engine's ensure_keeper()
    // (and pre-binds nothing without an engine).
    std::function<engine::PrebindStatus()> prebind;
  };

  explicit SoberPage(Sources sources);

  [[nodiscard]] State& state() { return *state_; }
  [[nodiscard]] const State& state() const { return *state_; }
  [[nodiscard]] SoberSubpage subpage() const { return state_->subpage; }

  // The page's actions, as its buttons run them (status line, saving, the
  // engine's pre-bind status). `link` empty launches Sober's home screen.
  void launch(const PageContext& ctx, const std::string& link);
  void apply(const PageContext& ctx);
  void kill_and_apply(const PageContext& ctx);
  void restore(const PageContext& ctx);
  void pin(const PageContext& ctx);

 protected:
  // Both columns show the sub-page the frame was laid out for, even when
  // the chips switch it in the left one.
  void begin_columns() override { shown_ = state_->subpage; }
  void left_column(const PageContext& ctx) override;
  void right_column(const PageContext& ctx) override;

 private:
  using Action = std::function<std::expected<std::string, std::string>()>;
  void run_action(const PageContext& ctx, Action action, Rgba8 success_colour = kSuccess, bool reprobe = true);
  [[nodiscard]] bool has_status_line() const;
  void status_line() const;
  void subpage_chips(const PageContext& ctx);
  void launcher_left(const PageContext& ctx);
  void launcher_right(const PageContext& ctx);
  void quality_left(const PageContext& ctx);
  bool fflag_controls(const PageContext& ctx);
  void quality_right(const PageContext& ctx);

  Sources sources_;
  SoberSubpage shown_ = SoberSubpage::launcher;
  // Shared with the finish steps of the page's jobs.
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace kv::ui
