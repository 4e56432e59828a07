#pragma once

// The trigger watcher `kv-evdev-watch`: reads the physical keyboards and mice
// (never grabbing them) and turns the trigger, boost and emergency-stop keys
// into TriggerEvents applied to the engine's shared state. It follows devices
// plugged in during the run, and while the output fires it reads back the
// keys' real state, which the kernel keeps even while another program holds
// a grab on the device and no event reaches us. What the keys mean is
// decided by TriggerStep (engine/core/trigger_step.h); the thread reads the
// devices and the clock, waits for the step's deadline and applies what the
// step hands back.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "config/app_config.h"
#include "engine/core/trigger_step.h"
#include "engine/linux_input/input_devices.h"
#include "engine/runtime/engine_shared.h"
#include "platform/unique_fd.h"

namespace kv::engine {

inline constexpr std::uint64_t kWakeTag = ~std::uint64_t{0};

// The configuration the runtime rewrites and the watcher copies every pass.
struct WatcherShared {
  std::mutex mutex;
  WatcherConfig config;

  void store(const WatcherConfig& next) {
    std::lock_guard lock(mutex);
    config = next;
  }
  [[nodiscard]] WatcherConfig load() {
    std::lock_guard lock(mutex);
    return config;
  }
};

// The engine's side of a notification; only the watcher calls it.
void apply_trigger_event(engine::EngineShared& shared, std::atomic<bool>& emergency, const TriggerEvent& event);

// Called on the watcher thread after each event was applied (a test seam).
using TriggerObserver = std::function<void(const TriggerEvent&)>;

struct WatcherOptions {
  // The folder whose new event nodes are opened during the run; empty: the
  // watched set stays as started.
  std::filesystem::path input_root;
  DeviceOpener open = open_input_device;
  KeyMapReader key_map = read_key_map;
  // Opens, for each watched device, the descriptor its key map is read
  // through.
  KeyMapOpener key_map_descriptor = open_key_map_descriptor;
  // How often the keys' real state is read back while the output fires.
  std::uint64_t key_check_ns = 15'000'000;
  // How long a new node that refuses us (EACCES: its access rights are set
  // by udev only after it appears) is tried again.
  std::uint64_t access_retry_ns = 5'000'000'000;
  // How long the watcher leaves the processor to others after a pass in
  // which a device kept its queue full (a flood of events): the watcher runs
  // above the worker on the worker's processor.
  std::uint64_t flood_pause_ns = 1'000'000;
};

// A running watcher thread. Dropping it stops it: stop flag, wake-up, join.
class TriggerWatcher {
 public:
  // Sets up the watched set and starts the thread. Errors are the texts the
  // engine start reports.
  [[nodiscard]] static std::expected<TriggerWatcher, std::string> start(std::vector<platform::UniqueFd> devices,
                                                                        std::shared_ptr<WatcherShared> config,
                                                                        std::shared_ptr<engine::EngineShared> shared,
                                                                        TriggerObserver observer = {},
                                                                        WatcherOptions options = {});

  TriggerWatcher(TriggerWatcher&&) noexcept;
  TriggerWatcher& operator=(TriggerWatcher&&) noexcept;
  ~TriggerWatcher();

  void stop() noexcept;
  // After a suspend: what was held before it counts as released (its release
  // may never come: the device may be gone or come back as a new node), and
  // event nodes under the input root not watched yet are opened.
  void resume() noexcept;
  // The devices watched at start.
  [[nodiscard]] std::size_t device_count() const noexcept;
  // Reads and clears the emergency flag.
  [[nodiscard]] bool take_emergency() noexcept;
  // Devices still watched (unplugged ones are dropped).
  [[nodiscard]] std::size_t live_device_count() const noexcept;

  struct Inner;

 private:
  explicit TriggerWatcher(std::unique_ptr<Inner> inner) noexcept;
  std::unique_ptr<Inner> inner_;
};

}  // namespace kv::engine
