#pragma once

// The output worker `kv-asm-worker`: idles until the trigger marks the engine
// active, then presses and releases keys as the firing step decides (two
// interleaved, drift-free grids planned press by press with next_slot): it
// reads the clock, waits for the step's deadline, writes the edges, records
// every press in the shared statistics and releases every held key when the
// run ends.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "engine/core/engine_settings.h"
#include "engine/linux_input/output_context.h"
#include "engine/runtime/engine_shared.h"
#include "platform/owned_thread.h"

namespace kv::engine {

inline constexpr std::string_view kWorkerThreadName = "kv-asm-worker";
inline constexpr std::string_view kWorkerSpawnError = "failed to spawn kv-asm-worker thread";

// Thread bodies. worker_main writes edges to the context's devices and drops
// the context (destroying devices it owns) when it ends. The measuring variant
// schedules, plans and records identically but writes nothing and counts every
// press as emitted.
void worker_main(EngineShared& shared, engine::OutputContext context);
void worker_main_measuring(EngineShared& shared);

// A running worker thread. Dropping it (or stop()) requests shutdown (shutdown
// set, active and tap cleared, run_id advanced, worker woken) and joins; the
// worker releases any held key on the way out.
class WorkerHandle {
 public:
  WorkerHandle() noexcept = default;
  // `thread` runs the worker and has, as its wake-up, the shutdown request.
  explicit WorkerHandle(platform::OwnedThread thread) noexcept : thread_(std::move(thread)) {}
  WorkerHandle(WorkerHandle&&) noexcept = default;
  // Stops the worker held so far first.
  WorkerHandle& operator=(WorkerHandle&&) noexcept = default;
  WorkerHandle(const WorkerHandle&) = delete;
  WorkerHandle& operator=(const WorkerHandle&) = delete;
  ~WorkerHandle() = default;

  [[nodiscard]] bool running() const noexcept { return thread_.running(); }
  void stop() noexcept { thread_.stop(); }

 private:
  platform::OwnedThread thread_;
};

// Spawns the worker thread; the only error is kWorkerSpawnError.
[[nodiscard]] std::expected<WorkerHandle, std::string> start_worker(std::shared_ptr<EngineShared> shared,
                                                                    engine::OutputContext context);
[[nodiscard]] std::expected<WorkerHandle, std::string> start_measuring_worker(std::shared_ptr<EngineShared> shared);

}  // namespace kv::engine
