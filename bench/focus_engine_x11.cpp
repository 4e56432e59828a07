// Time from a change of the focus to the engine's last press, on a real X11
// desktop run headless (Xvfb, openbox, two xterms, one of Sober's class):
// the engine fires a held trigger at 4000 presses/s/channel into a pipe
// (lent by a keeper of this process, as the engine tests do); the
// benchmark asks openbox to activate the other window (the
// `_NET_ACTIVE_WINDOW` client message a pager or `xdotool windowactivate`
// sends) and reads the pipe until it has been quiet for 100 ms. The figure
// is the arrival of the last press minus the moment the message was sent:
// the window manager's turn, the X11 source, the gate and the worker's
// release together. Resolution: one press interval (0.25 ms).
// Usage: bench_focus_engine_x11 [switches]

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/linux_input/keeper.h"
#include "engine/runtime/engine_controller.h"
#include "engine/runtime/x11_desktop.h"
#include "platform/clock.h"

namespace {

using kv::platform::UniqueFd;

constexpr std::uint16_t kKeyF = 33;
constexpr std::uint16_t kBtnExtra = 276;

struct RawEvent {
  std::int64_t sec;
  std::int64_t usec;
  std::uint16_t type;
  std::uint16_t code;
  std::int32_t value;
};
static_assert(sizeof(RawEvent) == 24);

// Arrival times of the key presses read from the keyboard pipe.
class PressClock {
 public:
  explicit PressClock(UniqueFd fd) : fd_(std::move(fd)), thread_([this] { run(); }) {}
  ~PressClock() {
    stop_ = true;
    thread_.join();
  }
  std::uint64_t last() const { return last_.load(); }
  std::uint64_t count() const { return count_.load(); }

 private:
  void run() {
    std::vector<char> buf(64 * 1024);
    std::size_t have = 0;
    while (!stop_) {
      pollfd p{fd_.get(), POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const ssize_t n = ::read(fd_.get(), buf.data() + have, buf.size() - have);
      if (n <= 0) continue;
      const std::uint64_t at = kv::platform::now_ns();
      have += static_cast<std::size_t>(n);
      std::size_t off = 0;
      for (; off + sizeof(RawEvent) <= have; off += sizeof(RawEvent)) {
        RawEvent e;
        std::memcpy(&e, buf.data() + off, sizeof e);
        if (e.type == 1 && e.code == kKeyF && e.value == 1) {
          last_.store(at);
          count_.fetch_add(1);
        }
      }
      std::memmove(buf.data(), buf.data() + off, have - off);
      have -= off;
    }
  }
  UniqueFd fd_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> last_{0};
  std::atomic<std::uint64_t> count_{0};
  std::thread thread_;
};

// Asks the window manager to activate `window`, as a pager does.
class Activator {
 public:
  explicit Activator(const std::string& display) : c_(xcb_connect(display.c_str(), nullptr)) {
    root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
    const char* name = "_NET_ACTIVE_WINDOW";
    auto* reply = xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, std::strlen(name), name), nullptr);
    active_ = reply ? reply->atom : 0;
    std::free(reply);
  }
  ~Activator() { xcb_disconnect(c_); }
  void activate(std::uint32_t window) {
    xcb_client_message_event_t ev{};
    ev.response_type = XCB_CLIENT_MESSAGE;
    ev.format = 32;
    ev.window = window;
    ev.type = active_;
    ev.data.data32[0] = 2;  // from a pager
    ev.data.data32[1] = XCB_CURRENT_TIME;
    xcb_send_event(c_, 0, root_, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&ev));
    xcb_flush(c_);
  }

 private:
  xcb_connection_t* c_;
  xcb_window_t root_ = 0;
  xcb_atom_t active_ = 0;
};

bool wait_for(auto&& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(std::max(0.0, std::ceil(p / 100.0 * static_cast<double>(v.size())) - 1));
  return v[std::min(i, v.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  const int switches = argc > 1 ? std::max(1, std::atoi(argv[1])) : 100;
  if (auto missing = kv::test::X11Desktop::missing_tool()) {
    std::fprintf(stderr, "%s is not installed\n", missing->c_str());
    return 1;
  }
  ::unsetenv("WAYLAND_DISPLAY");
  kv::test::X11Desktop desktop;
  if (auto started = desktop.start(); !started) {
    std::fprintf(stderr, "desktop: %s\n", started.error().c_str());
    return 1;
  }
  const auto sober = static_cast<std::uint32_t>(std::stoul(desktop.sober_window()));
  const auto other = static_cast<std::uint32_t>(std::stoul(desktop.other_window()));
  Activator wm(desktop.display());
  if (!desktop.activate(desktop.sober_window())) return 1;

  kv::test::TempDir dir;
  int kb[2];
  int mouse[2];
  int trigger[2];
  if (::pipe2(kb, O_CLOEXEC) != 0 || ::pipe2(mouse, O_CLOEXEC) != 0 || ::pipe2(trigger, O_CLOEXEC | O_NONBLOCK) != 0)
    return 1;
  ::fcntl(kb[1], F_SETPIPE_SZ, 1 << 20);
  ::fcntl(mouse[1], F_SETPIPE_SZ, 1 << 20);
  auto server = kv::engine::KeeperServer::bind(dir / "k.sock", UniqueFd(kb[1]), UniqueFd(mouse[1]));
  if (!server) return 1;
  std::thread keeper([s = std::move(*server)]() mutable { s.serve(); });
  PressClock presses(UniqueFd{kb[0]});
  UniqueFd mouse_read(mouse[0]);
  std::thread mouse_drain([fd = mouse_read.get()] {
    char buf[4096];
    while (::read(fd, buf, sizeof buf) > 0) {
    }
  });

  kv::engine::BackendPaths paths;
  paths.kernel_node = dir / "korvanteth";
  paths.uinput = dir / "uinput";
  paths.keeper_socket = dir / "k.sock";
  paths.keeper_executable = std::filesystem::path();
  paths.session_bus = "unix:path=" + (dir / "no-bus").string();
  UniqueFd trigger_read(trigger[0]);
  paths.discover_inputs = [&] {
    std::vector<UniqueFd> out;
    out.emplace_back(::dup(trigger_read.get()));
    return out;
  };
  kv::engine::FocusWatchOptions focus;
  focus.environment = {desktop.display(), "", "openbox", false};
  kv::config::AppConfig cfg;
  cfg.profile = kv::config::Profile::raw;
  cfg.kps = 4000;
  cfg.dual_channel = true;
  cfg.trigger = "BTN_EXTRA";
  kv::config::normalize(cfg);
  std::vector<double> ms;
  {
    kv::engine::EngineController engine(cfg, paths, focus);
    if (auto started = engine.start(cfg); !started) {
      std::fprintf(stderr, "engine: %s\n", started.error().c_str());
      return 1;
    }
    const RawEvent press[2] = {{0, 0, 1, kBtnExtra, 1}, {0, 0, 0, 0, 0}};
    if (::write(trigger[1], press, sizeof press) != static_cast<ssize_t>(sizeof press)) return 1;

    for (int i = 0; i < switches; ++i) {
      // Firing into Sober's window.
      wm.activate(sober);
      const std::uint64_t before = presses.count();
      if (!wait_for([&] { return presses.count() > before + 20; }, std::chrono::seconds(5))) {
        std::fprintf(stderr, "switch %d: no firing while Sober has the focus\n", i);
        for (const std::string& line : engine.snapshot().log) std::fprintf(stderr, "  %s\n", line.c_str());
        std::fflush(stderr);
        std::_Exit(1);
      }
      const std::uint64_t sent = kv::platform::now_ns();
      wm.activate(other);
      // Quiet for 100 ms: the run has ended.
      std::uint64_t seen = presses.count();
      auto quiet_since = std::chrono::steady_clock::now();
      while (std::chrono::steady_clock::now() - quiet_since < std::chrono::milliseconds(100)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        if (presses.count() != seen) {
          seen = presses.count();
          quiet_since = std::chrono::steady_clock::now();
        }
      }
      const std::uint64_t last = presses.last();
      ms.push_back(last > sent ? static_cast<double>(last - sent) / 1e6 : 0.0);
    }
    engine.stop();
  }
  (void)kv::engine::quit_keeper(dir / "k.sock");
  keeper.join();
  ::close(trigger[1]);
  mouse_drain.join();  // ends once the keeper and the engine closed the mouse's write end
  mouse_read.reset();

  std::printf("X11 (EWMH) + openbox, focus change -> engine's last press, %zu switches:\n", ms.size());
  std::printf("  p50 %.2f ms   p95 %.2f ms   p99 %.2f ms   max %.2f ms\n", percentile(ms, 50), percentile(ms, 95),
              percentile(ms, 99), percentile(ms, 100));
  return 0;
}
