#pragma once
// The Clash page: the engine's live state, profiles, tuning and bindings.

#include <optional>
#include <vector>

#include "engine/runtime/benchmark.h"
#include "ui/app/layout.h"

namespace kv::ui {

class App;

// What the Clash page keeps between frames (held in App).
struct ClashPageState {
  // The last run of the page's benchmark; replaced by each new run.
  std::optional<engine::BenchResult> last_bench;
};

void draw_clash_page(App& app, const std::vector<GlassPanel>& panels);

// The page's actions, also reached by tests.
// Runs the 0.35 s benchmark on a worker; when it ends, logs its line and
// keeps the result.
void run_clash_benchmark(App& app);
// Makes sure the keeper holds devices (on a worker) and hands the status to
// the engine.
void prebind_now(App& app);
// Starts the engine; a native start first has the keeper started on a worker.
void start_engine(App& app);
// Normalises and saves the configuration and passes it to a running engine.
void apply_clash_config(App& app);

}  // namespace kv::ui
