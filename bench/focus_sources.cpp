// Latency of the Wayland focus sources against the real compositors, run
// headless: from the moment the compositor is told to move the focus to the
// moment the source's dispatch() returns the new window.
//   sway:  the `focus` command written on sway's IPC socket (what swaymsg
//          sends) -> the foreign-toplevel source's report.
//   KWin:  the D-Bus call that runs a one-line script setting
//          workspace.activeClient -> the KWin-script source's report (this
//          includes KWin reading and compiling that script, so it is an
//          upper bound of the script's own delay).
// Usage: bench_focus_sources [switches per compositor] [sway|kwin|both]

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "engine/runtime/kwin_focus_source.h"
#include "engine/runtime/wlr_focus_source.h"
#include "support/desktop.h"

namespace {

using Clock = std::chrono::steady_clock;
using kv::engine::FocusReport;
using kv::engine::FocusSource;

constexpr const char* kSober = "org.vinegarhq.Sober";
constexpr const char* kOther = "org.example.Editor";

// Waits for the source to report `app_id`; the time it did, or nullopt.
std::optional<Clock::time_point> wait_report(FocusSource& source, const std::string& app_id) {
  const auto until = Clock::now() + std::chrono::seconds(5);
  while (Clock::now() < until) {
    pollfd pfd{source.fd(), source.poll_events(), 0};
    if (::poll(&pfd, 1, 100) < 0 && errno != EINTR) return std::nullopt;
    auto got = source.dispatch();
    if (!got) return std::nullopt;
    for (const FocusReport& r : *got) {
      if (r.has_window && r.window.app_id == app_id) return Clock::now();
    }
  }
  return std::nullopt;
}

void print_row(const char* name, std::vector<double> ms) {
  if (ms.empty()) {
    std::printf("%-6s no samples\n", name);
    return;
  }
  std::sort(ms.begin(), ms.end());
  auto pct = [&](double p) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(p * static_cast<double>(ms.size())))]; };
  std::printf("%-6s n=%zu  p50 %.2f ms  p95 %.2f ms  p99 %.2f ms  max %.2f ms\n", name, ms.size(), pct(0.50), pct(0.95),
              pct(0.99), ms.back());
}

// One run_command message of sway's IPC (i3 framing: magic, length, type 0).
bool sway_ipc_command(int fd, const std::string& command) {
  std::string msg = "i3-ipc";
  const std::uint32_t len = static_cast<std::uint32_t>(command.size());
  const std::uint32_t type = 0;
  msg.append(reinterpret_cast<const char*>(&len), 4);
  msg.append(reinterpret_cast<const char*>(&type), 4);
  msg += command;
  return ::write(fd, msg.data(), msg.size()) == static_cast<ssize_t>(msg.size());
}

// Reads one reply (and drops it).
bool sway_ipc_reply(int fd) {
  char header[14];
  std::size_t got = 0;
  while (got < sizeof header) {
    const ssize_t n = ::read(fd, header + got, sizeof header - got);
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  std::uint32_t len = 0;
  std::memcpy(&len, header + 6, 4);
  std::string body(len, '\0');
  got = 0;
  while (got < len) {
    const ssize_t n = ::read(fd, body.data() + got, len - got);
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

std::vector<double> bench_sway(int switches) {
  std::vector<double> ms;
  auto sway = kv::test::Sway::start();
  if (!sway) {
    std::fprintf(stderr, "sway: %s\n", sway.error().c_str());
    return ms;
  }
  auto source = kv::engine::open_wlr_foreign_toplevel((*sway)->wayland_socket().string());
  if (!source) {
    std::fprintf(stderr, "sway: %s\n", source.error().c_str());
    return ms;
  }
  auto a = kv::test::wayland_client(kSober, (*sway)->client_env());
  if (!wait_report(**source, kSober)) return ms;
  auto b = kv::test::wayland_client(kOther, (*sway)->client_env());
  if (!wait_report(**source, kOther)) return ms;

  const auto ipc_path = kv::test::find_entry((*sway)->runtime_dir(), [](const std::string& n) { return n.starts_with("sway-ipc."); });
  kv::platform::UniqueFd ipc(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", ipc_path.c_str());
  if (!ipc || ::connect(ipc.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    std::fprintf(stderr, "sway: cannot connect to %s\n", ipc_path.c_str());
    return ms;
  }
  for (int i = 0; i < switches; ++i) {
    const std::string target = i % 2 == 0 ? kSober : kOther;
    const auto t0 = Clock::now();
    if (!sway_ipc_command(ipc.get(), "[app_id=\"" + target + "\"] focus")) break;
    const auto t1 = wait_report(**source, target);
    if (!sway_ipc_reply(ipc.get()) || !t1) {
      std::fprintf(stderr, "sway: switch %d to %s not reported\n", i, target.c_str());
      break;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(*t1 - t0).count());
  }
  return ms;
}

std::vector<double> bench_kwin(int switches) {
  std::vector<double> ms;
  auto kwin = kv::test::Kwin::start();
  if (!kwin) {
    std::fprintf(stderr, "kwin: %s\n", kwin.error().c_str());
    return ms;
  }
  kv::engine::KwinScriptOptions o;
  o.bus_address = (*kwin)->bus_address();
  o.runtime_dir = (*kwin)->runtime_dir();
  auto source = kv::engine::open_kwin_script(o);
  if (!source) {
    std::fprintf(stderr, "kwin: %s\n", source.error().c_str());
    return ms;
  }
  auto a = kv::test::wayland_client(kSober, (*kwin)->client_env());
  if (!wait_report(**source, kSober)) return ms;
  auto b = kv::test::wayland_client(kOther, (*kwin)->client_env());
  if (!wait_report(**source, kOther)) return ms;
  for (int i = 0; i < switches; ++i) {
    const std::string target = i % 2 == 0 ? kSober : kOther;
    const auto t0 = Clock::now();
    if (auto r = (*kwin)->activate(target); !r) {
      std::fprintf(stderr, "kwin: %s\n", r.error().c_str());
      break;
    }
    const auto t1 = wait_report(**source, target);
    if (!t1) {
      std::fprintf(stderr, "kwin: switch %d to %s not reported\n", i, target.c_str());
      break;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(*t1 - t0).count());
  }
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  const int switches = argc > 1 ? std::max(2, std::atoi(argv[1])) : 200;
  const std::string which = argc > 2 ? argv[2] : "both";
  std::printf("focus change -> source report, %d switches per compositor\n", switches);
  if (which == "sway" || which == "both") print_row("sway", bench_sway(switches));
  if (which == "kwin" || which == "both") print_row("kwin", bench_kwin(switches));
  return 0;
}
