#pragma once

// Choosing and opening the output backend of an engine run: the kernel
// module, or the native devices (the keeper's, else the run's own) that the
// output worker writes to. Also the kernel module's parameter record and the
// arithmetic of its counters.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/app_config.h"
#include "engine/core/bindings.h"
#include "engine/core/latency_summary.h"
#include "engine/linux_input/input_devices.h"
#include "engine/linux_input/keeper.h"
#include "engine/linux_input/kernel_device.h"
#include "engine/linux_input/output_context.h"
#include "engine/linux_input/uinput_device.h"
#include "platform/unique_fd.h"

namespace kv::engine {

inline constexpr std::string_view kKernelV2Label = "Kernel v2 Hard-IRQ";
inline constexpr std::string_view kKernelV1Label = "Kernel v1 Hard-IRQ";
inline constexpr std::string_view kKeeperDeliveryLabel = "Sober keeper pre-bound";
inline constexpr std::string_view kDirectDeliveryLabel = "direct uinput";

// Where a run finds its devices. The defaults are the real locations; tests
// point them into temporary folders and hand in their own descriptors.
struct BackendPaths {
  std::filesystem::path kernel_node = kKernelNodePath;
  std::filesystem::path uinput = kUinputPath;
  std::filesystem::path keeper_socket = keeper_socket_path();
  // The executable started as the keeper; none = this program. An empty path
  // starts nothing.
  std::optional<std::filesystem::path> keeper_executable;
  std::filesystem::path input_root = "/dev/input";
  // Replaces the evdev discovery under input_root when set.
  std::function<std::vector<platform::UniqueFd>()> discover_inputs;
  // Replaces the opening of event nodes that appear under input_root during
  // a run when set (the result as of open_input_device).
  DeviceOpener open_input;
  // The bus logind answers on for the session watch; empty: the system bus.
  std::string session_bus;

  [[nodiscard]] PrebindPaths prebind() const { return {kernel_node, uinput, keeper_socket}; }
};

struct NativeOutput {
  OutputContext context;
  bool from_keeper = false;
};

// The opened backend of a run: a kernel node, or the native devices.
struct StartedOutput {
  std::variant<KernelDevice, NativeOutput> backend;
  std::string label;
};

using LogSink = std::function<void(std::string)>;

// Starts the keeper (or finds it running) as start_output's native path
// does and returns the pre-bind status it ends with; it may wait up to 0.7 s
// for the keeper, so a GUI calls it off its own thread.
PrebindStatus start_keeper_for(const BackendPaths& paths);

// Opens the backend chosen by engine_backend, with the kernel's fallback to
// native under auto. Appends its "[warn] …" and "[error] …" lines to `log`.
// The kernel record takes its codes from `bindings` (resolve_bindings of the
// same configuration).
[[nodiscard]] std::expected<StartedOutput, std::string> start_output(const config::AppConfig& config,
                                                                     const engine::Bindings& bindings, double fps,
                                                                     double ping_ms, const LogSink& log,
                                                                     const BackendPaths& paths = {});

[[nodiscard]] KernelParams build_kernel_params(const config::AppConfig& config, const engine::Bindings& bindings,
                                               double fps, double ping_ms, bool start);

// Live change or telemetry change of a kernel run. A refused change leaves
// the module running the record it accepted last; the next update retries.
[[nodiscard]] std::expected<void, std::string> kernel_update(KernelDevice& device, const config::AppConfig& config,
                                                             const engine::Bindings& bindings, double fps,
                                                             double ping_ms);

// Releases the two output codes on their devices. The input core drops a
// release for a key that is not down, so this only clears a key left down by
// a process that died mid-press (the keeper's devices outlive it).
void release_output_keys(const OutputContext& context, std::uint16_t primary_code, std::uint16_t secondary_code);

// One kernel statistics poll turned into rates and figures.
struct KernelPoll {
  std::uint64_t presses_primary = 0;
  std::uint64_t presses_secondary = 0;
  double edges_per_sec = 0.0;
  double primary_per_sec = 0.0;
  double secondary_per_sec = 0.0;
  engine::LatencySummary latency;
  std::uint64_t missed = 0;
  bool active = false;
  std::uint32_t configured_rate = 0;
};

// dt is the time since the previous poll in seconds (at least 0.01 is used).
[[nodiscard]] KernelPoll kernel_poll_from_info(const KernelInfo& info, double dt, std::uint32_t configured_rate);
[[nodiscard]] KernelPoll kernel_poll_from_stats(const KernelStatsRecord& record, double dt);
// KV_IOC_INFO on version 2, KV_IOC_STATS on version 1 or when INFO fails.
[[nodiscard]] std::optional<KernelPoll> poll_kernel(const KernelDevice& device, double dt);

}  // namespace kv::engine
