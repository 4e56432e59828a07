#include "engine/runtime/kwin_focus_source.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "platform/bus.h"
#include "platform/files.h"
#include "platform/unique_fd.h"

namespace kv::engine {
namespace {

namespace fs = std::filesystem;

constexpr const char* kKwinName = "org.kde.KWin";
constexpr const char* kScriptingPath = "/Scripting";
constexpr const char* kScriptingInterface = "org.kde.kwin.Scripting";
constexpr const char* kScriptInterface = "org.kde.kwin.Script";
constexpr const char* kObjectPath = "/io/github/korvanteth/Focus";
constexpr const char* kInterface = "io.github.korvanteth.Focus";
constexpr std::uint64_t kCallTimeoutUs = 5'000'000;

std::atomic<unsigned> g_instances{0};

std::string errno_text(int err) { return platform::error_text(err < 0 ? -err : err); }

class KwinFocusSource;

class KwinFocusSource final : public FocusSource {
 public:
  KwinFocusSource() = default;
  ~KwinFocusSource() override {
    if (bus_ != nullptr && loaded_) unload();
    remove_script();
    sd_bus_slot_unref(object_slot_);
    sd_bus_slot_unref(owner_slot_);
    if (bus_ != nullptr) sd_bus_flush_close_unref(bus_);
  }
  KwinFocusSource(const KwinFocusSource&) = delete;
  KwinFocusSource& operator=(const KwinFocusSource&) = delete;

  [[nodiscard]] FocusSourceKind kind() const noexcept override { return FocusSourceKind::kwin_script; }
  [[nodiscard]] int fd() const noexcept override { return sd_bus_get_fd(bus_); }
  [[nodiscard]] short poll_events() const noexcept override { return platform::bus_poll_events(bus_); }

  [[nodiscard]] std::expected<std::vector<FocusReport>, std::string> dispatch() override {
    if (auto r = process(); !r) return std::unexpected(r.error());
    // KWin clears the active window on its way to the next one.
    return take_batch(reports_);
  }

  [[nodiscard]] std::expected<void, KwinOpenError> start(const KwinScriptOptions& options) {
    using enum KwinOpenFailure;
    int r = options.bus_address.empty() ? sd_bus_open_user(&bus_) : platform::open_bus(options.bus_address, &bus_);
    if (r < 0) {
      bus_ = nullptr;
      return std::unexpected(KwinOpenError{no_bus, "cannot connect to the session bus: " + errno_text(r)});
    }
    // Follow org.kde.KWin's owner before asking who it is, so that no change
    // falls between the two.
    r = sd_bus_add_match(bus_, &owner_slot_, platform::name_owner_changed_match(kKwinName).c_str(), on_owner_changed,
                         this);
    if (r < 0) return std::unexpected(KwinOpenError{no_bus, "cannot follow KWin on the session bus: " + errno_text(r)});
    if (auto owner = name_owner(); !owner) {
      return std::unexpected(owner.error());
    } else {
      kwin_owner_ = std::move(*owner);
    }

    r = sd_bus_add_object_vtable(bus_, &object_slot_, kObjectPath, kInterface, kVtable, this);
    if (r < 0) return std::unexpected(KwinOpenError{no_bus, "cannot serve the focus object: " + errno_text(r)});
    const unsigned n = g_instances.fetch_add(1);
    name_ = fmt::format("io.github.korvanteth.Focus.p{}_{}", ::getpid(), n);
    plugin_ = fmt::format("korvanteth-focus-{}-{}", ::getpid(), n);
    r = sd_bus_request_name(bus_, name_.c_str(), 0);
    if (r < 0) {
      return std::unexpected(KwinOpenError{no_bus, fmt::format("cannot own the bus name {}: {}", name_, errno_text(r))});
    }

    if (auto written = write_script(options.runtime_dir); !written) return std::unexpected(KwinOpenError{script, written.error()});
    if (auto loaded = load(); !loaded) return std::unexpected(KwinOpenError{script, loaded.error()});
    if (auto first = wait_first_report(options.first_report_timeout); !first) {
      return std::unexpected(KwinOpenError{script, first.error()});
    }
    // KWin has read and run the script: the file is no longer needed.
    remove_script();
    return {};
  }

 private:
  // ---- the object KWin's script calls -------------------------------------
  // A call from anyone but KWin is refused and changes nothing.
  bool from_kwin(sd_bus_message* m) const {
    const char* sender = sd_bus_message_get_sender(m);
    return sender != nullptr && !kwin_owner_.empty() && kwin_owner_ == sender;
  }

  static int on_activated(sd_bus_message* m, void* userdata, sd_bus_error* error) {
    auto* self = static_cast<KwinFocusSource*>(userdata);
    if (!self->from_kwin(m)) return sd_bus_error_set(error, SD_BUS_ERROR_ACCESS_DENIED, "only KWin reports the focus");
    const char* resource_class = nullptr;
    const char* desktop_file = nullptr;
    const char* pid_text = nullptr;
    const int r = sd_bus_message_read(m, "sss", &resource_class, &desktop_file, &pid_text);
    if (r < 0) return r;
    FocusReport report;
    report.has_window = true;
    report.window.app_id = resource_class;
    report.window.desktop_file = desktop_file;
    const std::string_view pid(pid_text);
    long value = 0;
    const auto [end, ec] = std::from_chars(pid.data(), pid.data() + pid.size(), value);
    if (ec == std::errc() && end == pid.data() + pid.size() && value > 0 && value <= 0x7fffffff) {
      report.window.pid = static_cast<pid_t>(value);
    }
    self->add_report(std::move(report));
    return sd_bus_reply_method_return(m, "");
  }

  static int on_cleared(sd_bus_message* m, void* userdata, sd_bus_error* error) {
    auto* self = static_cast<KwinFocusSource*>(userdata);
    if (!self->from_kwin(m)) return sd_bus_error_set(error, SD_BUS_ERROR_ACCESS_DENIED, "only KWin reports the focus");
    self->add_report(FocusReport{});
    return sd_bus_reply_method_return(m, "");
  }

  static constexpr sd_bus_vtable kVtable[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("Activated", "sss", "", on_activated, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("Cleared", "", "", on_cleared, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_VTABLE_END,
  };

  static int on_owner_changed(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<KwinFocusSource*>(userdata);
    const char* name = nullptr;
    const char* old_owner = nullptr;
    const char* new_owner = nullptr;
    if (sd_bus_message_read(m, "sss", &name, &old_owner, &new_owner) < 0) return 0;
    if (std::strcmp(name, kKwinName) != 0 || self->kwin_owner_ == new_owner) return 0;
    if (self->gone_.empty()) self->gone_ = *new_owner == '\0' ? "KWin left the session bus" : "KWin was replaced on the session bus";
    self->loaded_ = false;  // its scripts went with it
    return 0;
  }

  void add_report(FocusReport report) {
    got_report_ = true;
    reports_.push_back(std::move(report));
  }

  // ---- talking to KWin ----------------------------------------------------
  [[nodiscard]] std::expected<std::string, KwinOpenError> name_owner() {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int r = sd_bus_call_method(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "GetNameOwner", &error, &reply, "s", kKwinName);
    std::expected<std::string, KwinOpenError> result;
    if (r < 0) {
      if (sd_bus_error_has_name(&error, "org.freedesktop.DBus.Error.NameHasNoOwner")) {
        result = std::unexpected(KwinOpenError{KwinOpenFailure::no_kwin, std::string(kNoKwinOnBus)});
      } else {
        result = std::unexpected(KwinOpenError{KwinOpenFailure::no_bus, "cannot ask the session bus for KWin: " + platform::bus_error_text(error, r)});
      }
    } else {
      const char* owner = nullptr;
      r = sd_bus_message_read(reply, "s", &owner);
      if (r < 0) {
        result = std::unexpected(KwinOpenError{KwinOpenFailure::no_bus, "a bad answer from the session bus: " + errno_text(r)});
      } else {
        result = std::string(owner);
      }
    }
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    return result;
  }

  // A method call to KWin with a time-out; the reply, or why it failed.
  template <typename... Args>
  [[nodiscard]] std::expected<sd_bus_message*, std::string> call(const char* path, const char* interface,
                                                                 const char* member, const char* types, Args... args) {
    sd_bus_message* m = nullptr;
    int r = sd_bus_message_new_method_call(bus_, &m, kKwinName, path, interface, member);
    if (r >= 0) r = sd_bus_message_append(m, types, args...);
    if (r < 0) {
      sd_bus_message_unref(m);
      return std::unexpected(fmt::format("{}: {}", member, errno_text(r)));
    }
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    r = sd_bus_call(bus_, m, kCallTimeoutUs, &error, &reply);
    sd_bus_message_unref(m);
    if (r < 0) {
      std::string text = fmt::format("{} on {}: {}", member, path, platform::bus_error_text(error, r));
      sd_bus_error_free(&error);
      return std::unexpected(std::move(text));
    }
    return reply;
  }

  [[nodiscard]] std::expected<void, std::string> load() {
    auto reply = call(kScriptingPath, kScriptingInterface, "loadScript", "ss", script_path_.c_str(), plugin_.c_str());
    if (!reply) return std::unexpected("KWin did not load the focus script: " + reply.error());
    std::int32_t id = -1;
    const int r = sd_bus_message_read(*reply, "i", &id);
    sd_bus_message_unref(*reply);
    if (r < 0) return std::unexpected("a bad answer from KWin's loadScript: " + errno_text(r));
    if (id < 0) return std::unexpected(fmt::format("KWin refused to load the focus script {}", plugin_));
    loaded_ = true;
    // Plasma 6 puts the script's object below /Scripting, Plasma 5 at /<id>.
    std::string failures;
    for (const std::string& path : {fmt::format("/Scripting/Script{}", id), fmt::format("/{}", id)}) {
      auto ran = call(path.c_str(), kScriptInterface, "run", "");
      if (ran) {
        sd_bus_message_unref(*ran);
        return {};
      }
      failures += (failures.empty() ? "" : "; ") + ran.error();
    }
    return std::unexpected("KWin did not run the focus script: " + failures);
  }

  void unload() {
    auto reply = call(kScriptingPath, kScriptingInterface, "unloadScript", "s", plugin_.c_str());
    if (reply) sd_bus_message_unref(*reply);
    loaded_ = false;
  }

  [[nodiscard]] std::expected<void, std::string> process() {
    if (!gone_.empty()) return std::unexpected(gone_);
    for (;;) {
      const int r = sd_bus_process(bus_, nullptr);
      if (r < 0) {
        if (gone_.empty()) gone_ = "the session bus connection failed: " + errno_text(r);
        break;
      }
      if (r == 0) break;
    }
    if (!gone_.empty()) return std::unexpected(gone_);
    return {};
  }

  [[nodiscard]] std::expected<void, std::string> wait_first_report(std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (auto r = process(); !r) return std::unexpected(r.error());
      if (got_report_) return {};
      const auto left = std::chrono::duration_cast<std::chrono::microseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        return std::unexpected(fmt::format("the KWin focus script did not report within {} ms", timeout.count()));
      }
      const int r = sd_bus_wait(bus_, static_cast<std::uint64_t>(left.count()));
      if (r < 0 && r != -EINTR) return std::unexpected("waiting on the session bus failed: " + errno_text(r));
    }
  }

  // ---- the script's file ----------------------------------------------------
  // A folder of ours (0700, made here, never one that was there before) below
  // the runtime folder, and the script in it, created exclusively.
  [[nodiscard]] std::expected<void, std::string> write_script(fs::path runtime_dir) {
    if (runtime_dir.empty()) {
      const char* env = std::getenv("XDG_RUNTIME_DIR");
      if (env == nullptr || *env != '/') return std::unexpected(std::string("XDG_RUNTIME_DIR is not set"));
      runtime_dir = env;
    }
    const fs::path dir = runtime_dir / plugin_;
    if (::mkdir(dir.c_str(), 0700) != 0) {
      return std::unexpected(fmt::format("cannot make {}: {}", dir.string(), errno_text(errno)));
    }
    script_dir_ = dir;
    platform::UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!dir_fd || ::fstat(dir_fd.get(), &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
      return std::unexpected(fmt::format("{} is not a private folder of ours", dir.string()));
    }
    platform::UniqueFd file(::openat(dir_fd.get(), "focus.js", O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file) return std::unexpected(fmt::format("cannot create {}/focus.js: {}", dir.string(), errno_text(errno)));
    const std::string text = kwin_focus_script(name_);
    std::size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::write(file.get(), text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::unexpected(fmt::format("cannot write {}/focus.js: {}", dir.string(), errno_text(errno)));
      done += static_cast<std::size_t>(n);
    }
    if (::close(file.release()) != 0) return std::unexpected(fmt::format("cannot write {}/focus.js: {}", dir.string(), errno_text(errno)));
    script_path_ = (dir / "focus.js").string();
    return {};
  }

  void remove_script() {
    if (script_dir_.empty()) return;
    (void)::unlink((script_dir_ / "focus.js").c_str());
    (void)::rmdir(script_dir_.c_str());
    script_dir_.clear();
  }

  sd_bus* bus_ = nullptr;
  sd_bus_slot* object_slot_ = nullptr;
  sd_bus_slot* owner_slot_ = nullptr;
  std::string kwin_owner_;
  std::string name_;
  std::string plugin_;
  fs::path script_dir_;
  std::string script_path_;
  bool loaded_ = false;
  bool got_report_ = false;
  std::vector<FocusReport> reports_;
  std::string gone_;
};

}  // namespace

std::string kwin_focus_script(std::string_view service) {
  // resourceClass is a QByteArray on Plasma 5 (an ArrayBuffer to the script)
  // and a string on Plasma 6: text() reads either.
  return fmt::format(R"js(// Reports the active window to Korvanteth's focus watch.
var kvService = "{}";
var kvPath = "{}";
var kvInterface = "{}";
function kvText(v) {{
  if (v === undefined || v === null) return "";
  if (typeof v === "string") return v;
  if (v instanceof ArrayBuffer) {{
    var bytes = new Uint8Array(v);
    var s = "";
    for (var i = 0; i < bytes.length; ++i) s += String.fromCharCode(bytes[i]);
    return s;
  }}
  return String(v);
}}
function kvReport(w) {{
  if (w) {{
    callDBus(kvService, kvPath, kvInterface, "Activated", kvText(w.resourceClass), kvText(w.desktopFileName), String(w.pid || 0));
  }} else {{
    callDBus(kvService, kvPath, kvInterface, "Cleared");
  }}
}}
if (workspace.windowActivated !== undefined) {{
  workspace.windowActivated.connect(kvReport);
  kvReport(workspace.activeWindow);
}} else {{
  workspace.clientActivated.connect(kvReport);
  kvReport(workspace.activeClient);
}}
)js",
                     service, kObjectPath, kInterface);
}

std::expected<std::unique_ptr<FocusSource>, KwinOpenError> open_kwin_script_source(const KwinScriptOptions& options) {
  auto source = std::make_unique<KwinFocusSource>();
  if (auto started = source->start(options); !started) return std::unexpected(started.error());
  return source;
}

std::expected<std::unique_ptr<FocusSource>, std::string> open_kwin_script(const KwinScriptOptions& options) {
  auto source = open_kwin_script_source(options);
  if (!source) return std::unexpected(std::move(source.error().message));
  return std::move(*source);
}

}  // namespace kv::engine
