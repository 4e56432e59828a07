#include "engine/runtime/probe.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/linux_input/uinput_device.h"
#include "engine/runtime/trigger_watcher.h"
#include "platform/clock.h"
#include "platform/unique_fd.h"

namespace kv::engine {

using platform::now_ns;
using platform::sleep_for;

std::size_t count_rising_edges(const unsigned char* data, std::size_t bytes) noexcept {
  std::size_t count = 0;
  for (std::size_t off = 0; off + 24 <= bytes; off += 24) {
    std::uint16_t type;
    std::int32_t value;
    std::memcpy(&type, data + off + 16, 2);
    std::memcpy(&value, data + off + 20, 4);
    if (type == 1 && value == 1) ++count;
  }
  return count;
}

std::expected<void, std::string> run_probe(std::optional<double> duration_s, const ProbeOptions& options) {
  std::vector<platform::UniqueFd> devices;
  for (int i = 0; i < 64; ++i) {
    const auto path = options.input_root / fmt::format("event{}", i);
    platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) continue;
    const std::string name = options.device_name ? options.device_name(fd.get()) : engine::read_device_name(fd.get());
    if (!name.starts_with("Korvanteth") && !name.starts_with("Glimmerhold")) continue;
    fmt::print(options.out, "[probe] attached to {} ({})\n", path.string(), name);
    std::fflush(options.out);
    devices.push_back(std::move(fd));
  }
  if (devices.empty()) return std::unexpected("No Korvanteth virtual input devices found in /dev/input/event*.");

  const std::uint64_t probe_start = now_ns();
  std::uint64_t report_start = probe_start;
  std::uint64_t count = 0;
  for (;;) {
    const std::uint64_t now = now_ns();
    if (duration_s && static_cast<double>(now - probe_start) / 1e9 >= *duration_s) return {};
    for (const auto& fd : devices) {
      unsigned char buf[1536];
      for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n <= 0) break;
        count += count_rising_edges(buf, static_cast<std::size_t>(n));
      }
    }
    const std::uint64_t after = now_ns();
    if (after - report_start >= 1'000'000'000) {
      const double elapsed = static_cast<double>(after - report_start) / 1e9;
      fmt::print(options.out, "[probe] delivered {:.1f} rising edges/s\n", static_cast<double>(count) / elapsed);
      std::fflush(options.out);
      count = 0;
      report_start = after;
    }
    sleep_for(4'000'000);
  }
}

}  // namespace kv::engine
