#pragma once

// GNOME Shell (Debian 12: 43.9), headless, for the focus tests: a Wayland
// compositor with a virtual monitor, its own session bus and a system bus
// (without one it throws in its login manager at start-up), both private
// dbus-daemons with nothing to activate; the data and configuration folders
// temporary, the settings in a key file (GSETTINGS_BACKEND=keyfile) that
// enables Korvanteth's extension before the start. Run with --unsafe-mode so
// that the test itself can move the focus through org.gnome.Shell.Eval (the
// product never relies on that). Ended with SIGTERM, after which the shell
// may crash (SIGSEGV) on its way out: not a failure of the test.

#include <signal.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/files.h"
#include "platform/process.h"
#include "support/desktop.h"
#include "support/eventually.h"
#include "support/private_bus.h"
#include "support/temp_dir.h"

namespace kv::test {

// A dbus-daemon of its own: no service to activate, anyone may own any name.
class QuietBus {
 public:
  explicit QuietBus(const fs::path& dir, const std::string& name) {
    const fs::path config = dir / (name + ".conf");
    write_text(config, fmt::format(R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path={}</listen>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)",
                                   (dir / name).string()));
    address_ = start_dbus_daemon(
        {"dbus-daemon", "--config-file=" + config.string(), "--nofork", "--nopidfile", "--print-address=1"}, child_);
  }
  ~QuietBus() { end_child(child_); }
  QuietBus(const QuietBus&) = delete;
  QuietBus& operator=(const QuietBus&) = delete;
  [[nodiscard]] const std::string& address() const { return address_; }

 private:
  platform::ChildProcess child_;
  std::string address_;
};

class GnomeShell {
 public:
  static constexpr const char* kUuid = "focus@korvanteth.github.io";
  static constexpr const char* kSocket = "kv-gnome";

  // `extension_dir`: the extension's built folder (…/legacy/<uuid>).
  static std::expected<std::unique_ptr<GnomeShell>, std::string> start(const fs::path& extension_dir) {
    auto s = std::unique_ptr<GnomeShell>(new GnomeShell());
    if (auto r = s->launch(extension_dir); !r) {
      return std::unexpected(r.error() + "\nGNOME Shell's log:\n" + s->log().substr(0, 6000));
    }
    return s;
  }
  ~GnomeShell() { stop(); }
  GnomeShell(const GnomeShell&) = delete;
  GnomeShell& operator=(const GnomeShell&) = delete;

  void stop() {
    if (process_.running()) {
      const pid_t session = process_.pid();
      process_.signal(SIGTERM);
      if (process_.wait(std::chrono::milliseconds(10000)).timed_out) (void)process_.wait();
      // What the shell started stays in its session, some of it in process
      // groups of its own (ibus-daemon), and outlives it.
      for (const pid_t pid : session_members(session)) (void)::kill(pid, SIGKILL);
    }
    log_.reset();
  }

  [[nodiscard]] std::string log() const { return log_ ? log_->text() : std::string(); }
  [[nodiscard]] const std::string& bus_address() const { return session_->address(); }
  [[nodiscard]] std::vector<std::pair<std::string, std::string>> client_env() const {
    return {{"XDG_RUNTIME_DIR", runtime_.path().string()}, {"WAYLAND_DISPLAY", kSocket}};
  }

  // Runs `js` in the shell (org.gnome.Shell.Eval): its result as JSON text,
  // or why it failed.
  [[nodiscard]] std::expected<std::string, std::string> eval(const std::string& js) const {
    sd_bus* bus = connect_bus(session_->address());
    if (bus == nullptr) return std::unexpected(std::string("cannot connect to the shell's bus"));
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    const int r = sd_bus_call_method(bus, "org.gnome.Shell", "/org/gnome/Shell", "org.gnome.Shell", "Eval", &error,
                                     &reply, "s", js.c_str());
    std::expected<std::string, std::string> out = std::unexpected(std::string("no answer"));
    if (r < 0) {
      out = std::unexpected(fmt::format("Eval: {}", error.message != nullptr ? error.message : "failed"));
    } else {
      int ok = 0;
      const char* text = nullptr;
      if (sd_bus_message_read(reply, "bs", &ok, &text) < 0) {
        out = std::unexpected(std::string("Eval: bad reply"));
      } else if (ok == 0) {
        out = std::unexpected(fmt::format("Eval threw: {}", text));
      } else {
        out = std::string(text);
      }
    }
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    sd_bus_flush_close_unref(bus);
    return out;
  }

  // Gives the focus to the window whose class (a Wayland window's app_id) is
  // `wm_class`, as a click on it would (Main.activateWindow, which also
  // leaves the overview).
  [[nodiscard]] std::expected<void, std::string> activate(const std::string& wm_class) const {
    auto r = eval(fmt::format(
        "const w = global.get_window_actors().map(a => a.meta_window).find(w => w.get_wm_class() === '{}');"
        "if (w) Main.activateWindow(w); !!w",
        wm_class));
    if (!r) return std::unexpected(r.error());
    if (*r != "true") return std::unexpected(fmt::format("no window of class {} on the shell", wm_class));
    return {};
  }

  // Runs gnome-extensions (the user's own tool) against this shell.
  [[nodiscard]] std::expected<std::string, std::string> gnome_extensions(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{"gnome-extensions"};
    argv.insert(argv.end(), args.begin(), args.end());
    platform::RunOptions o;
    o.capture_stdout = true;
    o.capture_stderr = true;
    o.timeout = std::chrono::seconds(20);
    o.env = env();
    auto r = platform::run_process(argv, o);
    if (!r) return std::unexpected("gnome-extensions: " + r.error());
    if (!r->status.success()) return std::unexpected(fmt::format("gnome-extensions failed: {}{}", r->out, r->err));
    return r->out;
  }

 private:
  // The processes of session `sid` (field 6 of /proc/<pid>/stat).
  static std::vector<pid_t> session_members(pid_t sid) {
    std::vector<pid_t> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
      const std::string name = e.path().filename().string();
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      auto stat = platform::read_file(e.path() / "stat");
      if (!stat) continue;
      const std::size_t close = stat->rfind(')');
      if (close == std::string::npos) continue;
      // After the name: state, ppid, pgrp, session.
      std::istringstream fields(stat->substr(close + 1));
      std::string state;
      long ppid = 0, pgrp = 0, session = 0;
      if (fields >> state >> ppid >> pgrp >> session && session == sid) out.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return out;
  }

  GnomeShell()
      : system_(std::make_unique<QuietBus>(bus_dir_.path(), "system")),
        session_(std::make_unique<QuietBus>(bus_dir_.path(), "session")),
        runtime_(::geteuid(), ::getegid()) {}

  std::vector<std::pair<std::string, std::string>> env() const {
    const fs::path home = home_.path();
    return {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"},
            {"HOME", home.string()},
            {"XDG_RUNTIME_DIR", runtime_.path().string()},
            {"XDG_DATA_HOME", (home / "data").string()},
            {"XDG_CONFIG_HOME", (home / "config").string()},
            {"XDG_CACHE_HOME", (home / "cache").string()},
            {"XDG_CURRENT_DESKTOP", "GNOME"},
            {"GSETTINGS_BACKEND", "keyfile"},
            {"NO_AT_BRIDGE", "1"},
            {"DBUS_SESSION_BUS_ADDRESS", session_->address()},
            {"DBUS_SYSTEM_BUS_ADDRESS", system_->address()}};
  }

  std::expected<void, std::string> launch(const fs::path& extension_dir) {
    if (system_->address().empty() || session_->address().empty())
      return std::unexpected(std::string("the private dbus-daemons did not start"));
    const fs::path home = home_.path();
    const fs::path installed = home / "data/gnome-shell/extensions" / kUuid;
    std::error_code ec;
    fs::create_directories(installed, ec);
    for (const char* file : {"extension.js", "metadata.json"}) {
      fs::copy_file(extension_dir / file, installed / file, ec);
      if (ec) return std::unexpected(fmt::format("cannot install the extension's {}: {}", file, ec.message()));
    }
    fs::create_directories(home / "config/glib-2.0/settings", ec);
    write_text(home / "config/glib-2.0/settings/keyfile",
               fmt::format("[org/gnome/shell]\nenabled-extensions=['{}']\n", kUuid));

    platform::SpawnOptions o;
    o.in = platform::Stream::Null;
    o.out = platform::Stream::Null;
    o.err = platform::Stream::Pipe;
    o.clean_env = true;
    o.env = env();
    o.new_session = true;  // its helpers stay in its process group
    auto child = platform::spawn_process({"gnome-shell", "--headless", "--wayland", "--no-x11", "--virtual-monitor",
                                          "1280x800", "--wayland-display", kSocket, "--unsafe-mode"},
                                         o);
    if (!child) return std::unexpected("cannot start gnome-shell: " + child.error());
    process_ = std::move(*child);
    log_ = std::make_unique<PipeLog>(std::move(process_.stderr_fd));
    // Up once its socket accepts clients and it has finished starting.
    const bool up = eventually(
        [&] {
          if (process_.exited()) return true;
          if (!accepts_connections(runtime_.path() / kSocket)) return false;
          auto started = eval("!Main.layoutManager._startingUp");
          return started && *started == "true";
        },
        std::chrono::seconds(90), std::chrono::milliseconds(100));
    if (process_.exited()) return std::unexpected(std::string("gnome-shell ended during its start"));
    if (!up) return std::unexpected(std::string("gnome-shell did not finish starting within 90 s"));
    return {};
  }

  TempDir bus_dir_;
  TempDir home_;
  std::unique_ptr<QuietBus> system_;
  std::unique_ptr<QuietBus> session_;
  RuntimeDir runtime_;
  platform::ChildProcess process_;
  std::unique_ptr<PipeLog> log_;
};

}  // namespace kv::test
