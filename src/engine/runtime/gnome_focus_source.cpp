#include "engine/runtime/gnome_focus_source.h"

#include <poll.h>
#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/bus.h"
#include "platform/files.h"

namespace kv::engine {

FocusReport gnome_focus_report(const GnomeShellFocus& f) {
  FocusReport r;
  if (f.state != "window") return r;
  r.has_window = true;
  if (f.wayland) {
    r.window.app_id = !f.sandboxed_app_id.empty() ? f.sandboxed_app_id : f.wm_class;
  } else {
    r.window.app_id = f.sandboxed_app_id;
    r.window.wm_class = f.wm_class;
    r.window.wm_instance = f.wm_class_instance;
  }
  if (f.pid > 0 && f.pid <= 0x3fffffff) r.window.pid = static_cast<pid_t>(f.pid);
  return r;
}

namespace {

constexpr const char* kShellName = "org.gnome.Shell";
constexpr const char* kObjectPath = "/io/github/korvanteth/ShellFocus1";
constexpr const char* kInterface = "io.github.korvanteth.ShellFocus1";

std::string errno_text(int err) { return platform::error_text(err < 0 ? -err : err); }

// The six fields of FocusChanged and of GetFocus's reply.
int read_focus(sd_bus_message* m, GnomeShellFocus& out) {
  const char* state = nullptr;
  const char* app_id = nullptr;
  const char* wm_class = nullptr;
  const char* instance = nullptr;
  int wayland = 0;
  std::uint32_t pid = 0;
  const int r = sd_bus_message_read(m, "ssssbu", &state, &app_id, &wm_class, &instance, &wayland, &pid);
  if (r < 0) return r;
  out = GnomeShellFocus{state, app_id, wm_class, instance, wayland != 0, pid};
  return 0;
}

class GnomeFocusSource final : public FocusSource {
 public:
  GnomeFocusSource() = default;
  ~GnomeFocusSource() override {
    sd_bus_slot_unref(call_slot_);
    sd_bus_slot_unref(signal_slot_);
    sd_bus_slot_unref(owner_slot_);
    sd_bus_slot_unref(shell_slot_);
    if (bus_ != nullptr) sd_bus_flush_close_unref(bus_);
  }
  GnomeFocusSource(const GnomeFocusSource&) = delete;
  GnomeFocusSource& operator=(const GnomeFocusSource&) = delete;

  [[nodiscard]] FocusSourceKind kind() const noexcept override { return FocusSourceKind::gnome_shell; }
  [[nodiscard]] int fd() const noexcept override { return sd_bus_get_fd(bus_); }
  [[nodiscard]] short poll_events() const noexcept override { return platform::bus_poll_events(bus_); }

  [[nodiscard]] std::expected<std::vector<FocusReport>, std::string> dispatch() override {
    if (auto r = process(); !r) return std::unexpected(r.error());
    std::vector<FocusReport> out = std::move(reports_);
    reports_.clear();
    return out;
  }

  [[nodiscard]] std::expected<void, GnomeOpenError> start(const GnomeFocusOptions& options) {
    using enum GnomeOpenFailure;
    int r = options.bus_address.empty() ? sd_bus_open_user(&bus_) : platform::open_bus(options.bus_address, &bus_);
    if (r < 0) {
      bus_ = nullptr;
      return std::unexpected(GnomeOpenError{no_bus, "cannot connect to the session bus: " + errno_text(r)});
    }
    // Both names are followed before their owners are asked, so that no
    // change falls between.
    for (auto [slot, name] : {std::pair{&owner_slot_, kShellName}, std::pair{&shell_slot_, kGnomeFocusBusName.data()}}) {
      const std::string rule = platform::name_owner_changed_match(name);
      r = sd_bus_add_match(bus_, slot, rule.c_str(), on_owner_changed, this);
      if (r < 0) break;
    }
    if (r < 0) return std::unexpected(GnomeOpenError{no_bus, "cannot follow GNOME Shell on the session bus: " + errno_text(r)});
    auto shell = name_owner(kShellName);
    if (!shell) return std::unexpected(shell.error());
    if (shell->empty()) return std::unexpected(GnomeOpenError{no_shell, "GNOME Shell is not on the session bus"});
    auto ours = name_owner(std::string(kGnomeFocusBusName).c_str());
    if (!ours) return std::unexpected(ours.error());
    if (ours->empty()) {
      return std::unexpected(GnomeOpenError{no_extension, "Korvanteth's GNOME Shell extension is not running"});
    }
    if (*ours != *shell) {
      return std::unexpected(GnomeOpenError{
          not_shell, fmt::format("{} is owned by another program than GNOME Shell; it is not believed",
                                 kGnomeFocusBusName)});
    }
    owner_ = std::move(*ours);

    const std::string match = fmt::format(
        "type='signal',sender='{}',path='{}',interface='{}',member='FocusChanged'", owner_, kObjectPath, kInterface);
    r = sd_bus_add_match(bus_, &signal_slot_, match.c_str(), on_focus_changed, this);
    if (r < 0) return std::unexpected(GnomeOpenError{no_bus, "cannot follow the extension's signal: " + errno_text(r)});

    // Asked without blocking, so that the reply and any signal around it are
    // taken in the order they came.
    const auto timeout_us = static_cast<std::uint64_t>(options.call_timeout.count()) * 1000;
    sd_bus_message* call = nullptr;
    r = sd_bus_message_new_method_call(bus_, &call, owner_.c_str(), kObjectPath, kInterface, "GetFocus");
    if (r >= 0) r = sd_bus_call_async(bus_, &call_slot_, call, on_reply, this, timeout_us);
    sd_bus_message_unref(call);
    if (r < 0) return std::unexpected(GnomeOpenError{no_answer, "cannot ask the extension: " + errno_text(r)});
    while (!answered_) {
      if (auto p = process(); !p) return std::unexpected(GnomeOpenError{no_answer, p.error()});
      if (answered_) break;
      r = sd_bus_wait(bus_, UINT64_MAX);
      if (r < 0 && r != -EINTR) {
        return std::unexpected(GnomeOpenError{no_answer, "waiting on the session bus failed: " + errno_text(r)});
      }
    }
    if (!call_error_.empty()) return std::unexpected(GnomeOpenError{no_answer, call_error_});
    return {};
  }

 private:
  static int on_reply(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<GnomeFocusSource*>(userdata);
    self->answered_ = true;
    if (const sd_bus_error* e = sd_bus_message_get_error(m); e != nullptr) {
      self->call_error_ = fmt::format("the extension did not answer GetFocus: {}", platform::bus_error_text(*e, -EIO));
      return 0;
    }
    GnomeShellFocus focus;
    if (read_focus(m, focus) < 0) {
      self->call_error_ = "a bad answer from the extension's GetFocus";
      return 0;
    }
    self->reports_.push_back(gnome_focus_report(focus));
    return 0;
  }

  static int on_focus_changed(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<GnomeFocusSource*>(userdata);
    // The bus matched on the sender already; looked at once more here.
    const char* sender = sd_bus_message_get_sender(m);
    if (sender == nullptr || self->owner_ != sender) return 0;
    GnomeShellFocus focus;
    if (read_focus(m, focus) < 0) return 0;
    // A signal sent before the answer to GetFocus is older than it.
    if (!self->answered_) return 0;
    self->reports_.push_back(gnome_focus_report(focus));
    return 0;
  }

  static int on_owner_changed(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<GnomeFocusSource*>(userdata);
    const char* name = nullptr;
    const char* old_owner = nullptr;
    const char* new_owner = nullptr;
    if (sd_bus_message_read(m, "sss", &name, &old_owner, &new_owner) < 0) return 0;
    if (self->owner_.empty() || self->owner_ == new_owner || !self->gone_.empty()) return 0;
    if (kGnomeFocusBusName == name) {
      self->gone_ = "Korvanteth's GNOME Shell extension stopped (turned off, or the shell restarted)";
    } else if (std::strcmp(name, kShellName) == 0) {
      self->gone_ = "GNOME Shell left the session bus";
    }
    return 0;
  }

  // The unique name that owns `name`; empty when none does.
  [[nodiscard]] std::expected<std::string, GnomeOpenError> name_owner(const char* name) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int r = sd_bus_call_method(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "GetNameOwner", &error, &reply, "s", name);
    std::expected<std::string, GnomeOpenError> result;
    if (r < 0) {
      if (sd_bus_error_has_name(&error, "org.freedesktop.DBus.Error.NameHasNoOwner")) {
        result = std::string();
      } else {
        result = std::unexpected(GnomeOpenError{GnomeOpenFailure::no_bus,
                                                fmt::format("cannot ask the session bus for {}: {}", name,
                                                            platform::bus_error_text(error, r))});
      }
    } else {
      const char* owner = nullptr;
      r = sd_bus_message_read(reply, "s", &owner);
      if (r < 0) {
        result = std::unexpected(GnomeOpenError{GnomeOpenFailure::no_bus, "a bad answer from the session bus"});
      } else {
        result = std::string(owner);
      }
    }
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    return result;
  }

  [[nodiscard]] std::expected<void, std::string> process() {
    while (gone_.empty()) {
      const int r = sd_bus_process(bus_, nullptr);
      if (r < 0) {
        gone_ = "the session bus connection failed: " + errno_text(r);
        break;
      }
      if (r == 0) break;
    }
    if (!gone_.empty()) return std::unexpected(gone_);
    return {};
  }

  sd_bus* bus_ = nullptr;
  sd_bus_slot* owner_slot_ = nullptr;
  sd_bus_slot* shell_slot_ = nullptr;
  sd_bus_slot* signal_slot_ = nullptr;
  sd_bus_slot* call_slot_ = nullptr;
  std::string owner_;
  bool answered_ = false;
  std::string call_error_;
  std::vector<FocusReport> reports_;
  std::string gone_;
};

}  // namespace

std::expected<std::unique_ptr<FocusSource>, GnomeOpenError> open_gnome_shell_source(const GnomeFocusOptions& options) {
  auto source = std::make_unique<GnomeFocusSource>();
  if (auto started = source->start(options); !started) return std::unexpected(started.error());
  return source;
}

}  // namespace kv::engine
