#include "engine/runtime/wlr_focus_source.h"

#include <poll.h>
#include <wayland-client.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "platform/files.h"
#include "wlr-foreign-toplevel-management-unstable-v1-client-protocol.h"

namespace kv::engine {
namespace {

constexpr std::uint32_t kMaxManagerVersion = 3;
constexpr std::chrono::milliseconds kOpenTimeout{5000};

std::string errno_text(int err) { return err == 0 ? std::string("connection closed") : platform::error_text(err); }

class WlrFocusSource;

// One toplevel window. Title, app_id and state are double-buffered: they
// take effect at the handle's done.
struct Toplevel {
  WlrFocusSource* owner = nullptr;
  zwlr_foreign_toplevel_handle_v1* proxy = nullptr;
  std::string app_id;
  std::string pending_app_id;
  bool activated = false;
  bool pending_activated = false;
  std::uint64_t activated_order = 0;  // when it last became activated
};

class WlrFocusSource final : public FocusSource {
 public:
  explicit WlrFocusSource(wl_display* display) : display_(display) {}
  ~WlrFocusSource() override {
    for (auto& t : toplevels_) zwlr_foreign_toplevel_handle_v1_destroy(t->proxy);
    if (manager_ != nullptr) {
      zwlr_foreign_toplevel_manager_v1_stop(manager_);
      zwlr_foreign_toplevel_manager_v1_destroy(manager_);
    }
    if (registry_ != nullptr) wl_registry_destroy(registry_);
    (void)wl_display_flush(display_);
    wl_display_disconnect(display_);
  }
  WlrFocusSource(const WlrFocusSource&) = delete;
  WlrFocusSource& operator=(const WlrFocusSource&) = delete;

  [[nodiscard]] FocusSourceKind kind() const noexcept override { return FocusSourceKind::wlr_foreign_toplevel; }
  [[nodiscard]] int fd() const noexcept override { return wl_display_get_fd(display_); }
  [[nodiscard]] short poll_events() const noexcept override {
    return static_cast<short>(POLLIN | (output_queued_ ? POLLOUT : 0));
  }

  [[nodiscard]] std::expected<std::vector<FocusReport>, std::string> dispatch() override {
    if (!failure_.empty()) return std::unexpected(failure_);
    while (wl_display_prepare_read(display_) != 0) {
      if (wl_display_dispatch_pending(display_) < 0) return fail();
    }
    pollfd pfd{fd(), POLLIN, 0};
    const int n = ::poll(&pfd, 1, 0);
    if (n < 0 && errno != EINTR) {
      const int err = errno;
      wl_display_cancel_read(display_);
      return fail_with(fmt::format("poll on the Wayland connection failed: {}", platform::error_text(err)));
    }
    if (n > 0 && (pfd.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      if (wl_display_read_events(display_) < 0) return fail();
    } else {
      wl_display_cancel_read(display_);
    }
    if (wl_display_dispatch_pending(display_) < 0) return fail();
    if (auto flushed = flush(); !flushed) return std::unexpected(flushed.error());
    if (finished_) return fail_with("the compositor stopped the foreign-toplevel manager");
    return take_reports();
  }

  // Binds the manager and reads the first state.
  [[nodiscard]] std::expected<void, WlrOpenError> start() {
    registry_ = wl_display_get_registry(display_);
    if (registry_ == nullptr) return std::unexpected(WlrOpenError{WlrOpenFailure::protocol, "cannot get the Wayland registry"});
    wl_registry_add_listener(registry_, &kRegistryListener, this);
    if (auto r = roundtrip(); !r) return std::unexpected(WlrOpenError{WlrOpenFailure::protocol, r.error()});
    if (manager_name_ == 0) {
      return std::unexpected(WlrOpenError{WlrOpenFailure::no_manager, std::string(kNoForeignToplevelManager)});
    }
    manager_ = static_cast<zwlr_foreign_toplevel_manager_v1*>(wl_registry_bind(
        registry_, manager_name_, &zwlr_foreign_toplevel_manager_v1_interface, std::min(manager_version_, kMaxManagerVersion)));
    if (manager_ == nullptr) return std::unexpected(WlrOpenError{WlrOpenFailure::protocol, "cannot bind the foreign-toplevel manager"});
    zwlr_foreign_toplevel_manager_v1_add_listener(manager_, &kManagerListener, this);
    // The compositor announces every toplevel with its state right after the
    // bind: one more round trip has them all.
    if (auto r = roundtrip(); !r) return std::unexpected(WlrOpenError{WlrOpenFailure::protocol, r.error()});
    if (finished_) {
      return std::unexpected(WlrOpenError{WlrOpenFailure::protocol, "the compositor stopped the foreign-toplevel manager"});
    }
    reports_.clear();
    reports_.push_back(current());
    last_ = reports_.back();
    return {};
  }

 private:
  // ---- listeners --------------------------------------------------------
  static void on_global(void* data, wl_registry*, std::uint32_t name, const char* interface, std::uint32_t version) {
    auto* self = static_cast<WlrFocusSource*>(data);
    if (std::strcmp(interface, zwlr_foreign_toplevel_manager_v1_interface.name) == 0 && self->manager_name_ == 0) {
      self->manager_name_ = name;
      self->manager_version_ = version;
    }
  }
  static void on_global_remove(void* data, wl_registry*, std::uint32_t name) {
    auto* self = static_cast<WlrFocusSource*>(data);
    if (name == self->manager_name_) self->finished_ = true;
  }
  static constexpr wl_registry_listener kRegistryListener{on_global, on_global_remove};

  static void on_toplevel(void* data, zwlr_foreign_toplevel_manager_v1*, zwlr_foreign_toplevel_handle_v1* handle) {
    auto* self = static_cast<WlrFocusSource*>(data);
    auto t = std::make_unique<Toplevel>();
    t->owner = self;
    t->proxy = handle;
    zwlr_foreign_toplevel_handle_v1_add_listener(handle, &kHandleListener, t.get());
    self->toplevels_.push_back(std::move(t));
  }
  static void on_finished(void* data, zwlr_foreign_toplevel_manager_v1*) {
    static_cast<WlrFocusSource*>(data)->finished_ = true;
  }
  static constexpr zwlr_foreign_toplevel_manager_v1_listener kManagerListener{on_toplevel, on_finished};

  static void on_title(void*, zwlr_foreign_toplevel_handle_v1*, const char*) {}
  static void on_app_id(void* data, zwlr_foreign_toplevel_handle_v1*, const char* app_id) {
    static_cast<Toplevel*>(data)->pending_app_id = app_id != nullptr ? app_id : "";
  }
  static void on_output(void*, zwlr_foreign_toplevel_handle_v1*, wl_output*) {}
  static void on_state(void* data, zwlr_foreign_toplevel_handle_v1*, wl_array* state) {
    auto* t = static_cast<Toplevel*>(data);
    bool activated = false;
    const auto* values = static_cast<const std::uint32_t*>(state->data);
    for (std::size_t i = 0; i < state->size / sizeof(std::uint32_t); ++i) {
      if (values[i] == ZWLR_FOREIGN_TOPLEVEL_HANDLE_V1_STATE_ACTIVATED) activated = true;
    }
    t->pending_activated = activated;
  }
  static void on_done(void* data, zwlr_foreign_toplevel_handle_v1*) {
    auto* t = static_cast<Toplevel*>(data);
    t->app_id = t->pending_app_id;
    if (t->pending_activated && !t->activated) t->activated_order = ++t->owner->activations_;
    t->activated = t->pending_activated;
    t->owner->note_change();
  }
  static void on_closed(void* data, zwlr_foreign_toplevel_handle_v1*) {
    auto* t = static_cast<Toplevel*>(data);
    WlrFocusSource* self = t->owner;
    zwlr_foreign_toplevel_handle_v1_destroy(t->proxy);
    std::erase_if(self->toplevels_, [t](const std::unique_ptr<Toplevel>& p) { return p.get() == t; });
    self->note_change();
  }
  static void on_parent(void*, zwlr_foreign_toplevel_handle_v1*, zwlr_foreign_toplevel_handle_v1*) {}
  static constexpr zwlr_foreign_toplevel_handle_v1_listener kHandleListener{
      on_title, on_app_id, on_output, on_output, on_state, on_done, on_closed, on_parent};

  // ---- state ------------------------------------------------------------
  // The focused window: the activated toplevel that became activated last
  // (with several seats, several can be).
  [[nodiscard]] FocusReport current() const {
    const Toplevel* focused = nullptr;
    for (const auto& t : toplevels_) {
      if (t->activated && (focused == nullptr || t->activated_order > focused->activated_order)) focused = t.get();
    }
    FocusReport r;
    if (focused != nullptr) {
      r.has_window = true;
      r.window.app_id = focused->app_id;
    }
    return r;
  }

  void note_change() {
    FocusReport now = current();
    if (now == last_) return;
    last_ = now;
    reports_.push_back(std::move(now));
  }

  // What came in since the last call.
  [[nodiscard]] std::vector<FocusReport> take_reports() { return take_batch(reports_); }

  [[nodiscard]] std::expected<void, std::string> flush() {
    if (wl_display_flush(display_) < 0) {
      if (errno == EAGAIN) {
        output_queued_ = true;
        return {};
      }
      return std::unexpected(fail().error());
    }
    output_queued_ = false;
    return {};
  }

  // A round trip with a deadline: a compositor that stopped answering must
  // not hang the caller.
  [[nodiscard]] std::expected<void, std::string> roundtrip() {
    bool done = false;
    wl_callback* cb = wl_display_sync(display_);
    if (cb == nullptr) return std::unexpected(std::string("cannot send a Wayland request"));
    static constexpr wl_callback_listener kSyncListener{
        [](void* data, wl_callback*, std::uint32_t) { *static_cast<bool*>(data) = true; }};
    wl_callback_add_listener(cb, &kSyncListener, &done);
    const auto until = std::chrono::steady_clock::now() + kOpenTimeout;
    std::expected<void, std::string> result;
    while (!done) {
      while (wl_display_prepare_read(display_) != 0) {
        if (wl_display_dispatch_pending(display_) < 0) {
          result = fail();
          break;
        }
      }
      if (!result) break;
      if (done) {
        wl_display_cancel_read(display_);
        break;
      }
      if (wl_display_flush(display_) < 0 && errno != EAGAIN) {
        wl_display_cancel_read(display_);
        result = fail();
        break;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        wl_display_cancel_read(display_);
        result = std::unexpected(std::string("the Wayland compositor did not answer within 5 s"));
        break;
      }
      pollfd pfd{fd(), POLLIN, 0};
      const int n = ::poll(&pfd, 1, static_cast<int>(left.count()));
      if (n < 0 && errno != EINTR) {
        wl_display_cancel_read(display_);
        result = std::unexpected(fmt::format("poll on the Wayland connection failed: {}", platform::error_text(errno)));
        break;
      }
      if (n > 0) {
        if (wl_display_read_events(display_) < 0) {
          result = fail();
          break;
        }
      } else {
        wl_display_cancel_read(display_);
      }
      if (wl_display_dispatch_pending(display_) < 0) {
        result = fail();
        break;
      }
    }
    wl_callback_destroy(cb);
    return result;
  }

  [[nodiscard]] std::unexpected<std::string> fail() {
    return fail_with(fmt::format("the Wayland connection failed: {}", errno_text(wl_display_get_error(display_))));
  }
  [[nodiscard]] std::unexpected<std::string> fail_with(std::string message) {
    if (failure_.empty()) failure_ = std::move(message);
    return std::unexpected(failure_);
  }

  wl_display* display_;
  wl_registry* registry_ = nullptr;
  zwlr_foreign_toplevel_manager_v1* manager_ = nullptr;
  std::uint32_t manager_name_ = 0;
  std::uint32_t manager_version_ = 0;
  std::vector<std::unique_ptr<Toplevel>> toplevels_;
  std::uint64_t activations_ = 0;
  std::vector<FocusReport> reports_;
  FocusReport last_;
  bool finished_ = false;
  bool output_queued_ = false;
  std::string failure_;
};

}  // namespace

std::expected<std::unique_ptr<FocusSource>, WlrOpenError> open_wlr_foreign_toplevel_source(
    std::string_view wayland_display) {
  const std::string name(wayland_display);
  wl_display* display = wl_display_connect(name.empty() ? nullptr : name.c_str());
  if (display == nullptr) {
    const int err = errno;
    const std::string shown = name.empty() ? std::string("$WAYLAND_DISPLAY") : name;
    return std::unexpected(WlrOpenError{WlrOpenFailure::no_display,
                                        fmt::format("cannot connect to the Wayland display {}: {}", shown, errno_text(err))});
  }
  auto source = std::make_unique<WlrFocusSource>(display);
  if (auto started = source->start(); !started) return std::unexpected(started.error());
  return source;
}

std::expected<std::unique_ptr<FocusSource>, std::string> open_wlr_foreign_toplevel(std::string_view wayland_display) {
  auto source = open_wlr_foreign_toplevel_source(wayland_display);
  if (!source) return std::unexpected(std::move(source.error().message));
  return std::move(*source);
}

}  // namespace kv::engine
