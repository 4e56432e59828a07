#pragma once

// A real X11 desktop for the focus tests: Xvfb, Debian's openbox as the
// EWMH window manager, and two xterms, one of Sober's class (`xterm -class
// sober` gives WM_CLASS "xterm", "sober") and one of a look-alike's
// ("notsober"). The focus is moved with `xdotool windowactivate --sync`.

#include <signal.h>

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "engine/runtime/x11_focus_source.h"
#include "platform/process.h"
#include "platform/files.h"
#include "support/eventually.h"
#include "support/temp_dir.h"
#include "support/xvfb.h"

namespace kv::test {

class X11Desktop {
 public:
  X11Desktop() = default;
  X11Desktop(const X11Desktop&) = delete;
  X11Desktop& operator=(const X11Desktop&) = delete;
  ~X11Desktop() {
    for (platform::ChildProcess* child : {&sober_, &other_, &openbox_, &xvfb_}) stop(*child);
  }

  // The first program of the desktop that is not installed.
  static std::optional<std::string> missing_tool() {
    for (const char* tool : {"Xvfb", "openbox", "xterm", "xdotool"}) {
      if (!platform::find_on_path(tool)) return tool;
    }
    return std::nullopt;
  }

  // Starts the server, the window manager and both windows; the text says
  // what did not come up.
  std::expected<void, std::string> start() {
    using namespace std::chrono_literals;
    auto xvfb = start_xvfb("640x480x24");
    if (!xvfb) return std::unexpected("Xvfb: " + xvfb.error());
    xvfb_ = std::move(xvfb->process);
    display_ = xvfb->display;
    auto wm = spawn({"openbox", "--sm-disable"});
    if (!wm) return std::unexpected("openbox: " + wm.error());
    openbox_ = std::move(*wm);
    // openbox is up once it announces _NET_ACTIVE_WINDOW in _NET_SUPPORTED.
    if (!eventually([&] { return engine::open_x11_ewmh(display_).has_value(); }, 20s, 50ms))
      return std::unexpected("openbox did not announce _NET_ACTIVE_WINDOW within 20 s");
    for (auto [cls, child, id] : {std::tuple{"sober", &sober_, &sober_window_},
                                  std::tuple{"notsober", &other_, &other_window_}}) {
      auto term = spawn({"xterm", "-class", cls, "-e", "sleep", "600"});
      if (!term) return std::unexpected(std::string("xterm: ") + term.error());
      *child = std::move(*term);
      auto found = xdotool({"search", "--sync", "--class", std::string("^") + cls + "$"});
      if (!found || found->empty()) return std::unexpected(std::string("no window of class ") + cls + " appeared");
      *id = found->substr(0, found->find('\n'));
    }
    return {};
  }

  // Gives `window` the focus and waits until the window manager made it active.
  [[nodiscard]] bool activate(const std::string& window) {
    return xdotool({"windowactivate", "--sync", window}).has_value();
  }

  // The server goes away under its clients.
  void kill_server() { stop(xvfb_); }

  [[nodiscard]] const std::string& display() const { return display_; }
  [[nodiscard]] const std::string& sober_window() const { return sober_window_; }
  [[nodiscard]] const std::string& other_window() const { return other_window_; }

 private:
  std::vector<std::pair<std::string, std::string>> env() const {
    return {{"DISPLAY", display_},
            {"HOME", home_.path().string()},
            {"XDG_CONFIG_HOME", (home_ / "config").string()},
            {"XDG_CACHE_HOME", (home_ / "cache").string()}};
  }

  std::expected<platform::ChildProcess, std::string> spawn(const std::vector<std::string>& argv) const {
    platform::SpawnOptions o;
    o.in = platform::Stream::Null;
    o.out = platform::Stream::Null;
    o.err = platform::Stream::Null;
    o.env = env();
    return platform::spawn_process(argv, o);
  }

  std::optional<std::string> xdotool(std::vector<std::string> args) const {
    args.insert(args.begin(), "xdotool");
    platform::RunOptions o;
    o.capture_stdout = true;
    o.timeout = std::chrono::seconds(20);
    o.env = env();
    auto r = platform::run_process(args, o);
    if (!r || !r->status.success()) return std::nullopt;
    return r->out;
  }

  static void stop(platform::ChildProcess& child) {
    using namespace std::chrono_literals;
    if (!child.running()) return;
    child.signal(SIGTERM);
    if (child.wait(5000ms).timed_out) (void)child.wait();
  }

  TempDir home_;
  platform::ChildProcess xvfb_;
  platform::ChildProcess openbox_;
  platform::ChildProcess sober_;
  platform::ChildProcess other_;
  std::string display_;
  std::string sober_window_;
  std::string other_window_;
};

}  // namespace kv::test
