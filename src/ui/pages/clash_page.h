#pragma once
// The Clash page: the engine's live state, profiles, tuning and bindings.

#include <memory>
#include <optional>

#include "diagnostics/kmod_status.h"
#include "engine/runtime/engine_controller.h"
#include "sober/telemetry/telemetry_snapshot.h"
#include "ui/pages/page.h"

namespace kv::ui {

class ClashPage final : public Page {
 public:
  // What the page reads and drives; the shell refreshes the snapshots every frame.
  struct Sources {
    // The engine, shared with the jobs that prepare its keeper or log to it
    // (none in headless runs: the controls then only edit the configuration).
    std::shared_ptr<engine::EngineController> engine;
    const engine::EngineSnapshot& snapshot;
    const sober::TelemetrySnapshot& telemetry;  // fps, ping and high latency
    const diagnostics::KmodStatus& kmod;        // whether the module's device is usable
  };

  // What the page keeps between frames.
  struct State {
    // The last run of the page's benchmark; replaced by each new run.
    std::optional<engine::BenchResult> last_bench;
  };

  explicit ClashPage(Sources sources);

  [[nodiscard]] const State& state() const { return *state_; }

  // The page's actions, also reached by tests.
  // Runs the 0.35 s benchmark on a worker; when it ends, logs its line and
  // keeps the result.
  void run_benchmark(const PageContext& ctx);
  // Makes sure the keeper holds devices (on a worker) and hands the status to
  // the engine.
  void prebind_now(const PageContext& ctx);
  // Starts the engine; a native start first has the keeper started on a worker.
  void start_engine(const PageContext& ctx);
  // Normalises and saves the configuration and passes it to a running engine.
  void apply_config(const PageContext& ctx);

 protected:
  void draw_column(const PageContext& ctx, std::size_t column) override;
  void begin_columns() override;
  void end_columns() override;

 private:
  void live_column(const PageContext& ctx);
  bool profile_column(const PageContext& ctx);
  bool bindings_column(const PageContext& ctx);

  Sources sources_;
  // Shared with the benchmark's finish step.
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace kv::ui
