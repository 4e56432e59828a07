#pragma once

// The real compositors the focus tests run against, headless, each with a
// runtime folder of its own: sway (as an unprivileged user: it refuses to run
// as root), kwin_wayland --virtual with its own session bus; the Wayland
// test client; and a reader that drives a focus source the way the focus
// watch does (poll on its descriptor, then dispatch).

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "engine/runtime/focus_source.h"
#include "platform/process.h"
#include "support/eventually.h"
#include "support/private_bus.h"
#include "support/temp_dir.h"

namespace kv::test {

namespace fs = std::filesystem;

// Collects what a child writes on one pipe, on a thread of its own, until
// dropped (the child's own children may hold the pipe open long after it).
class PipeLog {
 public:
  explicit PipeLog(platform::UniqueFd fd) : fd_(std::move(fd)) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    wake_read_.reset(p[0]);
    wake_write_.reset(p[1]);
    thread_ = std::thread([this] {
      char buf[4096];
      for (;;) {
        pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
          if (errno == EINTR) continue;
          break;
        }
        if (fds[1].revents != 0) break;
        const ssize_t n = ::read(fd_.get(), buf, sizeof buf);
        if (n <= 0) break;
        std::lock_guard lock(mutex_);
        text_.append(buf, static_cast<std::size_t>(n));
      }
    });
  }
  ~PipeLog() {
    const char byte = 1;
    (void)!::write(wake_write_.get(), &byte, 1);
    thread_.join();
  }
  PipeLog(const PipeLog&) = delete;
  PipeLog& operator=(const PipeLog&) = delete;
  [[nodiscard]] std::string text() const {
    std::lock_guard lock(mutex_);
    return text_;
  }

 private:
  platform::UniqueFd fd_;
  platform::UniqueFd wake_read_;
  platform::UniqueFd wake_write_;
  mutable std::mutex mutex_;
  std::string text_;
  std::thread thread_;
};

// A child ended with SIGTERM (then SIGKILL) when dropped.
inline void end_child(platform::ChildProcess& child) {
  if (!child.running()) return;
  child.signal(SIGTERM);
  (void)child.wait(std::chrono::milliseconds(5000));
}

// A folder for a compositor's runtime files, 0700, owned by `uid`; not under
// a folder only root may enter, since the compositor may run as another user.
class RuntimeDir {
 public:
  explicit RuntimeDir(uid_t uid, gid_t gid) {
    std::string tmpl = (fs::temp_directory_path() / "kv-desktop-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
    if (::chown(path_.c_str(), uid, gid) != 0) throw std::runtime_error("chown of the runtime folder failed");
  }
  ~RuntimeDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  RuntimeDir(const RuntimeDir&) = delete;
  RuntimeDir& operator=(const RuntimeDir&) = delete;
  [[nodiscard]] const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The first entry of `dir` whose name `match` accepts; empty when none.
inline fs::path find_entry(const fs::path& dir, const std::function<bool(const std::string&)>& match) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (match(e.path().filename().string())) return e.path();
  }
  return {};
}

// Whether a Unix socket at `path` accepts connections (its file appears at
// the bind, a moment before the listen).
inline bool accepts_connections(const fs::path& path) {
  platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (!fd || path.string().size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.string().size());
  return ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
}

// The Wayland socket a compositor made in its runtime folder.
inline fs::path find_wayland_socket(const fs::path& dir) {
  return find_entry(dir, [](const std::string& n) { return n.starts_with("wayland-") && !n.ends_with(".lock"); });
}

// The X display whose socket (/tmp/.X11-unix/XN) process `pid` listens on:
// ":N", or empty.
inline std::string listened_x_display(pid_t pid) {
  std::vector<std::string> inodes;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(fmt::format("/proc/{}/fd", pid), ec)) {
    const std::string target = fs::read_symlink(e.path(), ec).string();
    if (target.starts_with("socket:[")) inodes.push_back(target.substr(8, target.size() - 9));
  }
  std::ifstream unix_sockets("/proc/net/unix");
  std::string line;
  constexpr std::string_view kPrefix = "/tmp/.X11-unix/X";
  while (std::getline(unix_sockets, line)) {
    std::istringstream fields(line);
    std::string num, ref, proto, flags, type, st, inode, path;
    if (!(fields >> num >> ref >> proto >> flags >> type >> st >> inode >> path)) continue;
    if (path.starts_with('@')) path.erase(0, 1);
    if (!path.starts_with(kPrefix)) continue;
    if (std::find(inodes.begin(), inodes.end(), inode) != inodes.end()) return ":" + path.substr(kPrefix.size());
  }
  return {};
}

// sway 1.7, headless, with XWayland started when an X client first
// connects. (Started at once, wlroots 0.15 waits for XWayland's readiness
// signal inside its start-up and sometimes never wakes.)
class Sway {
 public:
  static constexpr uid_t kUser = 65534;  // nobody: sway refuses to run as root

  static std::expected<std::unique_ptr<Sway>, std::string> start() {
    auto s = std::unique_ptr<Sway>(new Sway());
    if (auto r = s->launch(); !r) return std::unexpected(r.error() + "\nsway's log:\n" + s->log().substr(0, 4000));
    return s;
  }
  ~Sway() { stop(); }

  void stop() {
    end_child(process_);
    log_.reset();
  }
  [[nodiscard]] std::string log() const { return log_ ? log_->text() : std::string(); }
  [[nodiscard]] const fs::path& wayland_socket() const { return wayland_; }
  [[nodiscard]] const std::string& x_display() const { return x_display_; }
  [[nodiscard]] const fs::path& runtime_dir() const { return dir_.path(); }
  [[nodiscard]] std::vector<std::pair<std::string, std::string>> client_env() const {
    return {{"XDG_RUNTIME_DIR", dir_.path().string()},
            {"WAYLAND_DISPLAY", wayland_.string()},
            {"DISPLAY", x_display_},
            {"HOME", dir_.path().string()}};
  }

  // The command line that runs `argv` as sway's user: XWayland accepts
  // clients of its own user only.
  [[nodiscard]] static std::vector<std::string> as_sway_user(std::vector<std::string> argv) {
    if (!run_as_user()) return argv;
    std::vector<std::string> full{"setpriv", fmt::format("--reuid={}", kUser), fmt::format("--regid={}", kUser),
                                  "--clear-groups"};
    full.insert(full.end(), argv.begin(), argv.end());
    return full;
  }

  // Runs one sway command (e.g. `[app_id="x"] focus`); its error, if any.
  [[nodiscard]] std::expected<void, std::string> command(const std::string& cmd) const {
    platform::RunOptions o;
    o.capture_stdout = true;
    o.capture_stderr = true;
    o.timeout = std::chrono::milliseconds(10000);
    auto r = platform::run_process({"swaymsg", "-s", ipc_.string(), cmd}, o);
    if (!r) return std::unexpected("swaymsg: " + r.error());
    if (!r->status.success() || r->out.find("\"success\": true") == std::string::npos) {
      return std::unexpected(fmt::format("swaymsg {}: {}{}", cmd, r->out, r->err));
    }
    return {};
  }

 private:
  Sway() : dir_(run_as_user() ? kUser : ::geteuid(), run_as_user() ? kUser : ::getegid()) {}
  static bool run_as_user() { return ::geteuid() == 0; }

  std::expected<void, std::string> launch() {
    // wlroots makes /tmp/.X11-unix itself when it is missing, owned by the
    // compositor's user: make it the usual way first.
    if (run_as_user() && ::mkdir("/tmp/.X11-unix", 01777) == 0) (void)::chmod("/tmp/.X11-unix", 01777);
    const fs::path config = dir_.path() / "config";
    write_text(config, "xwayland enable\n");
    if (run_as_user() && ::chown(config.c_str(), kUser, kUser) != 0) return std::unexpected(std::string("chown config"));

    platform::SpawnOptions o;
    o.in = platform::Stream::Null;
    o.out = platform::Stream::Null;
    o.err = platform::Stream::Pipe;
    o.clean_env = true;
    o.env = {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"},
             {"HOME", dir_.path().string()},
             {"XDG_RUNTIME_DIR", dir_.path().string()},
             {"WLR_BACKENDS", "headless"},
             {"WLR_RENDERER", "pixman"},
             {"WLR_LIBINPUT_NO_DEVICES", "1"}};
    auto child = platform::spawn_process(as_sway_user({"sway", "-V", "-c", config.string()}), o);
    if (!child) return std::unexpected("cannot start sway: " + child.error());
    process_ = std::move(*child);
    log_ = std::make_unique<PipeLog>(std::move(process_.stderr_fd));

    const bool up = eventually(
        [&] {
          wayland_ = find_wayland_socket(dir_.path());
          ipc_ = find_entry(dir_.path(), [](const std::string& n) { return n.starts_with("sway-ipc."); });
          x_display_ = listened_x_display(process_.pid());
          return !wayland_.empty() && !ipc_.empty() && !x_display_.empty() && accepts_connections(wayland_) &&
                 accepts_connections(ipc_);
        },
        std::chrono::seconds(30));
    if (!up) return std::unexpected(std::string("sway did not make its Wayland, IPC and X11 sockets within 30 s"));
    return {};
  }

  RuntimeDir dir_;
  platform::ChildProcess process_;
  std::unique_ptr<PipeLog> log_;
  fs::path wayland_;
  fs::path ipc_;
  std::string x_display_;
};

// kwin_wayland --virtual (Plasma 5.27), as root, with a session bus of its
// own and a runtime folder of its own. /usr/bin/kwin_wayland carries a file
// capability (cap_sys_resource): where the capability bounding set lacks it
// (containers) exec fails with EPERM, and a copy of the binary, which carries
// none, is run instead (named kwin_wayland: its Qt platform plugin refuses
// any other program name).
class Kwin {
 public:
  static std::expected<std::unique_ptr<Kwin>, std::string> start() {
    auto k = std::unique_ptr<Kwin>(new Kwin());
    if (auto r = k->launch(); !r) return std::unexpected(r.error() + "\nKWin's log:\n" + k->log().substr(0, 4000));
    return k;
  }
  ~Kwin() { stop(); }
  void stop() {
    end_child(process_);
    log_.reset();
  }
  // Kills the session bus under KWin (KWin is ended afterwards).
  void kill_bus() { bus_->kill(); }
  [[nodiscard]] std::string log() const { return log_ ? log_->text() : std::string(); }
  [[nodiscard]] const std::string& bus_address() const { return address_; }
  [[nodiscard]] const fs::path& runtime_dir() const { return runtime_.path(); }
  [[nodiscard]] std::vector<std::pair<std::string, std::string>> client_env() const {
    return {{"XDG_RUNTIME_DIR", runtime_.path().string()}, {"WAYLAND_DISPLAY", (runtime_.path() / "kv-kwin").string()}};
  }

  // A method call on KWin from a test connection of its own; the reply's
  // first argument read with `read` (e.g. "b", "i"), or the error.
  template <typename T>
  std::expected<T, std::string> call(const char* path, const char* interface, const char* member, const char* read,
                                     const std::string& arg1, const std::string* arg2 = nullptr) const {
    sd_bus* bus = connect_bus(address_);
    if (bus == nullptr) return std::unexpected(std::string("cannot connect to KWin's bus"));
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int r = arg2 != nullptr ? sd_bus_call_method(bus, "org.kde.KWin", path, interface, member, &error, &reply, "ss",
                                                 arg1.c_str(), arg2->c_str())
                            : sd_bus_call_method(bus, "org.kde.KWin", path, interface, member, &error, &reply, "s",
                                                 arg1.c_str());
    std::expected<T, std::string> out = std::unexpected(std::string());
    if (r < 0) {
      out = std::unexpected(fmt::format("{}: {}", member, error.message != nullptr ? error.message : "failed"));
    } else {
      T value{};
      if (sd_bus_message_read(reply, read, &value) < 0) {
        out = std::unexpected(fmt::format("{}: bad reply", member));
      } else {
        out = value;
      }
    }
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    sd_bus_flush_close_unref(bus);
    return out;
  }

  [[nodiscard]] std::expected<bool, std::string> is_script_loaded(const std::string& plugin) const {
    auto r = call<int>("/Scripting", "org.kde.kwin.Scripting", "isScriptLoaded", "b", plugin);
    if (!r) return std::unexpected(r.error());
    return *r != 0;
  }

  // Runs `js` as a KWin script of its own (how the tests move the focus).
  [[nodiscard]] std::expected<void, std::string> run_script(const std::string& js) {
    const std::string plugin = fmt::format("kv-test-helper-{}", helpers_++);
    const fs::path file = scripts_.path() / (plugin + ".js");
    write_text(file, js);
    const std::string path = file.string();
    auto id = call<std::int32_t>("/Scripting", "org.kde.kwin.Scripting", "loadScript", "i", path, &plugin);
    if (!id) return std::unexpected(id.error());
    if (*id < 0) return std::unexpected(std::string("loadScript refused the helper script"));
    for (const std::string& object : {fmt::format("/Scripting/Script{}", *id), fmt::format("/{}", *id)}) {
      sd_bus* bus = connect_bus(address_);
      if (bus == nullptr) return std::unexpected(std::string("cannot connect to KWin's bus"));
      sd_bus_error error = SD_BUS_ERROR_NULL;
      const int r = sd_bus_call_method(bus, "org.kde.KWin", object.c_str(), "org.kde.kwin.Script", "run", &error, nullptr, "");
      sd_bus_error_free(&error);
      sd_bus_flush_close_unref(bus);
      if (r >= 0) return {};
    }
    return std::unexpected(std::string("the helper script's run failed"));
  }

  // Gives the focus to the window whose resourceClass is `resource_class`.
  [[nodiscard]] std::expected<void, std::string> activate(const std::string& resource_class) {
    return run_script(fmt::format(R"js(
function text(v) {{
  if (typeof v === "string") return v;
  if (v instanceof ArrayBuffer) {{ var b = new Uint8Array(v), s = ""; for (var i = 0; i < b.length; ++i) s += String.fromCharCode(b[i]); return s; }}
  return String(v);
}}
var list = workspace.windowList !== undefined ? workspace.windowList() : workspace.clientList();
for (var i = 0; i < list.length; ++i) {{
  if (text(list[i].resourceClass) === "{}") {{
    if (workspace.activeWindow !== undefined) workspace.activeWindow = list[i]; else workspace.activeClient = list[i];
  }}
}}
)js",
                                  resource_class));
  }

 private:
  Kwin()
      : bus_(std::make_unique<PrivateBus>(bus_dir_.path())), address_(bus_->address()), runtime_(::geteuid(), ::getegid()) {}

  std::expected<void, std::string> launch() {
    if (address_.empty()) return std::unexpected(std::string("the private dbus-daemon did not start"));
    platform::SpawnOptions o;
    o.in = platform::Stream::Null;
    o.out = platform::Stream::Null;
    o.err = platform::Stream::Pipe;
    o.clean_env = true;
    o.env = {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"},
             {"HOME", runtime_.path().string()},
             {"XDG_RUNTIME_DIR", runtime_.path().string()},
             {"DBUS_SESSION_BUS_ADDRESS", address_},
             {"QT_LOGGING_RULES", "js.debug=true"}};
    const std::vector<std::string> args{"--virtual", "--no-lockscreen", "--no-global-shortcuts", "--socket", "kv-kwin",
                                        "--width",   "1024",            "--height",              "768"};
    auto with = [&](const std::string& program) {
      std::vector<std::string> argv{program};
      argv.insert(argv.end(), args.begin(), args.end());
      return platform::spawn_process(argv, o);
    };
    auto child = with("/usr/bin/kwin_wayland");
    if (!child && child.error() == std::strerror(EPERM)) {
      const fs::path copy = copy_dir_.path() / "kwin_wayland";
      std::error_code ec;
      fs::copy_file("/usr/bin/kwin_wayland", copy, ec);
      if (ec) return std::unexpected("cannot copy kwin_wayland: " + ec.message());
      fs::permissions(copy, fs::perms::owner_all, ec);
      child = with(copy.string());
    }
    if (!child) return std::unexpected("cannot start kwin_wayland: " + child.error());
    process_ = std::move(*child);
    log_ = std::make_unique<PipeLog>(std::move(process_.stderr_fd));
    // Ready once its scripting answers on the bus and its socket is there.
    const bool up = eventually(
        [&] {
          if (process_.exited()) return true;
          return accepts_connections(runtime_.path() / "kv-kwin") && is_script_loaded("kv-none").has_value();
        },
        std::chrono::seconds(60), std::chrono::milliseconds(50));
    if (!up || process_.exited()) return std::unexpected(std::string("kwin_wayland did not come up within 60 s"));
    return {};
  }

  TempDir bus_dir_;
  std::unique_ptr<PrivateBus> bus_;
  std::string address_;
  RuntimeDir runtime_;
  TempDir copy_dir_;
  TempDir scripts_;
  platform::ChildProcess process_;
  std::unique_ptr<PipeLog> log_;
  int helpers_ = 0;
};

// A program shown on a compositor (the Wayland test client, xterm), ended
// when dropped.
class ShownClient {
 public:
  ShownClient(const std::vector<std::string>& argv, const std::vector<std::pair<std::string, std::string>>& env) {
    platform::SpawnOptions o;
    o.in = platform::Stream::Pipe;  // the client ends when the test is gone
    o.out = platform::Stream::Null;
    o.err = platform::Stream::Null;
    o.env = env;
    auto child = platform::spawn_process(argv, o);
    if (!child) throw std::runtime_error("cannot start " + argv[0] + ": " + child.error());
    process_ = std::move(*child);
  }
  ~ShownClient() { end(); }
  void end() { end_child(process_); }
  [[nodiscard]] pid_t pid() const { return process_.pid(); }
  ShownClient(const ShownClient&) = delete;
  ShownClient& operator=(const ShownClient&) = delete;

 private:
  platform::ChildProcess process_;
};

inline std::unique_ptr<ShownClient> wayland_client(const std::string& app_id,
                                                   const std::vector<std::pair<std::string, std::string>>& env) {
  return std::make_unique<ShownClient>(std::vector<std::string>{KV_WL_TEST_CLIENT, app_id}, env);
}

// Drives a focus source as the focus watch does and keeps every report.
class FocusReader {
 public:
  explicit FocusReader(engine::FocusSource& source) : source_(source) {}

  // Waits (poll, dispatch) until the latest report satisfies `want`, or the
  // source fails, or the deadline passes.
  bool wait_for(const std::function<bool(const engine::FocusReport&)>& want,
                std::chrono::milliseconds deadline = std::chrono::seconds(15)) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    for (;;) {
      if (!pump(0)) return false;
      if (!reports_.empty() && want(reports_.back())) return true;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      if (!pump(static_cast<int>(std::min<long>(left.count(), 100)))) return false;
      if (!reports_.empty() && want(reports_.back())) return true;
    }
  }
  bool wait_for_app(const std::string& app_id, std::chrono::milliseconds deadline = std::chrono::seconds(15)) {
    return wait_for([&](const engine::FocusReport& r) { return r.has_window && r.window.app_id == app_id; }, deadline);
  }
  bool wait_for_none(std::chrono::milliseconds deadline = std::chrono::seconds(15)) {
    return wait_for([](const engine::FocusReport& r) { return !r.has_window; }, deadline);
  }
  // Waits until dispatch fails; its error.
  std::optional<std::string> wait_for_error(std::chrono::milliseconds deadline = std::chrono::seconds(15)) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < until) {
      if (!pump(100)) return error_;
    }
    return std::nullopt;
  }
  // One poll of at most `timeout_ms` and one dispatch; false once the source failed.
  bool pump(int timeout_ms) {
    if (error_) return false;
    pollfd pfd{source_.fd(), source_.poll_events(), 0};
    if (timeout_ms > 0 && ::poll(&pfd, 1, timeout_ms) < 0 && errno != EINTR) return false;
    auto got = source_.dispatch();
    if (!got) {
      error_ = got.error();
      return false;
    }
    for (auto& r : *got) reports_.push_back(std::move(r));
    return true;
  }

  [[nodiscard]] const std::vector<engine::FocusReport>& reports() const { return reports_; }
  [[nodiscard]] const std::optional<std::string>& error() const { return error_; }
  [[nodiscard]] std::string describe() const {
    std::string s;
    for (const auto& r : reports_) {
      s += r.has_window ? fmt::format("[app_id={} class={} desktop={} pid={}] ", r.window.app_id, r.window.wm_class,
                                      r.window.desktop_file, r.window.pid)
                        : std::string("[none] ");
    }
    if (error_) s += "error: " + *error_;
    return s.empty() ? std::string("no reports") : s;
  }

 private:
  engine::FocusSource& source_;
  std::vector<engine::FocusReport> reports_;
  std::optional<std::string> error_;
};

}  // namespace kv::test
