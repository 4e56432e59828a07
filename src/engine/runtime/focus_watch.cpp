#include "engine/runtime/focus_watch.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "engine/runtime/gnome_focus_source.h"
#include "engine/runtime/kwin_focus_source.h"
#include "engine/runtime/wlr_focus_source.h"
#include "engine/runtime/x11_focus_source.h"
#include "platform/clock.h"
#include "platform/owned_thread.h"
#include "platform/text.h"
#include "platform/unique_fd.h"

namespace kv::engine {

using platform::now_ns;

std::string_view focus_source_name(FocusSourceKind kind) noexcept {
  switch (kind) {
    case FocusSourceKind::x11_ewmh:
      return "X11 (EWMH)";
    case FocusSourceKind::kwin_script:
      return "KWin script";
    case FocusSourceKind::wlr_foreign_toplevel:
      return "wlroots foreign toplevel";
    case FocusSourceKind::gnome_shell:
      return "GNOME Shell extension";
    case FocusSourceKind::gamescope:
      return "gamescope";
  }
  return "unknown";
}

namespace {

std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

// A name from the environment, shown and never interpreted: printable and short.
std::string printable(std::string_view s) {
  std::string out = platform::utf8_lossy(s.substr(0, 48));
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return out;
}

// The text of <proc_root>/<pid>/cgroup, at most 8 KiB; empty when unreadable.
std::string read_cgroup(const std::filesystem::path& proc_root, pid_t pid) {
  if (pid <= 0) return {};
  const std::filesystem::path path = proc_root / std::to_string(pid) / "cgroup";
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return {};
  std::string out(8192, '\0');
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::read(fd.get(), out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

WindowIdentity identity_of(const FocusWindow& w, std::string_view cgroup) {
  return WindowIdentity{w.app_id, w.wm_class, w.desktop_file, cgroup, w.pid};
}

}  // namespace

FocusEnvironment FocusEnvironment::from_process() {
  FocusEnvironment env;
  env.display = env_or_empty("DISPLAY");
  env.wayland_display = env_or_empty("WAYLAND_DISPLAY");
  env.current_desktop = env_or_empty("XDG_CURRENT_DESKTOP");
  env.gamescope = std::getenv("GAMESCOPE_WAYLAND_DISPLAY") != nullptr;
  return env;
}

bool desktop_is(const FocusEnvironment& env, std::string_view name) {
  std::string_view rest = env.current_desktop;
  while (!rest.empty()) {
    const std::size_t colon = rest.find(':');
    const std::string_view part = rest.substr(0, colon);
    if (part.size() == name.size() && platform::starts_with_ci(part, name)) return true;
    rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
  }
  return false;
}

std::string focus_desktop_name(const FocusEnvironment& env) {
  if (env.gamescope) return "gamescope";
  std::string name = env.current_desktop.empty() ? std::string() : printable(env.current_desktop);
  // "ubuntu:GNOME": the last name is the desktop itself.
  if (const std::size_t colon = name.rfind(':'); colon != std::string::npos) name = name.substr(colon + 1);
  if (name.empty()) name = "this desktop";
  if (!env.wayland_display.empty()) return name + " (Wayland)";
  if (!env.display.empty()) return name + " (X11)";
  return name;
}

std::vector<FocusSourceKind> focus_candidates(const FocusEnvironment& env) {
  std::vector<FocusSourceKind> out;
  if (env.gamescope) {
    if (!env.display.empty()) out.push_back(FocusSourceKind::gamescope);
    return out;
  }
  if (!env.wayland_display.empty()) {
    // GNOME's Mutter offers no protocol for this to ordinary clients (our
    // shell extension tells it) and COSMIC has its own; both still run
    // XWayland.
    if (desktop_is(env, "KDE")) {
      out.push_back(FocusSourceKind::kwin_script);
    } else if (desktop_is(env, "GNOME")) {
      out.push_back(FocusSourceKind::gnome_shell);
    } else if (!desktop_is(env, "COSMIC")) {
      out.push_back(FocusSourceKind::wlr_foreign_toplevel);
    }
  }
  if (!env.display.empty()) out.push_back(FocusSourceKind::x11_ewmh);
  return out;
}

std::vector<FocusSourceFactory> default_focus_factories() {
  std::vector<FocusSourceFactory> out;
  // The order of the list does not matter: focus_candidates decides which
  // kind is asked first.
  out.push_back({FocusSourceKind::kwin_script, [](const FocusEnvironment&) -> FocusOpenResult {
                   auto opened = open_kwin_script_source();
                   if (!opened) return std::unexpected(FocusOpenError{opened.error().message});
                   return std::move(*opened);
                 }});
  out.push_back({FocusSourceKind::wlr_foreign_toplevel, [](const FocusEnvironment& env) -> FocusOpenResult {
                   auto opened = open_wlr_foreign_toplevel_source(env.wayland_display);
                   if (!opened) return std::unexpected(FocusOpenError{opened.error().message});
                   return std::move(*opened);
                 }});
  out.push_back({FocusSourceKind::gnome_shell, [](const FocusEnvironment&) -> FocusOpenResult {
                   auto opened = open_gnome_shell_source();
                   if (opened) return std::move(*opened);
                   FocusOpenError e{opened.error().message};
                   if (opened.error().failure == GnomeOpenFailure::no_extension) {
                     e.remedy = std::string(kGnomeExtensionRemedy);
                     e.remedy_command = std::string(kGnomeExtensionEnableCommand);
                   }
                   return std::unexpected(std::move(e));
                 }});
  out.push_back({FocusSourceKind::x11_ewmh, [](const FocusEnvironment& env) -> FocusOpenResult {
                   auto opened = open_x11_ewmh(env.display);
                   if (opened) return std::move(*opened);
                   // A gamescope root that was not known from the environment.
                   if (opened.error().gamescope) {
                     auto gamescope = open_x11_gamescope(env.display);
                     if (gamescope) return std::move(*gamescope);
                     return std::unexpected(FocusOpenError{gamescope.error().text, true});
                   }
                   return std::unexpected(FocusOpenError{opened.error().text});
                 }});
  out.push_back({FocusSourceKind::gamescope, [](const FocusEnvironment& env) -> FocusOpenResult {
                   auto opened = open_x11_gamescope(env.display);
                   if (!opened) return std::unexpected(FocusOpenError{opened.error().text});
                   return std::move(*opened);
                 }});
  return out;
}

FocusSelection select_focus_source(const FocusEnvironment& env, const std::vector<FocusSourceFactory>& factories) {
  FocusSelection out;
  out.desktop = focus_desktop_name(env);
  for (const FocusSourceKind kind : focus_candidates(env)) {
    const auto factory = std::find_if(factories.begin(), factories.end(),
                                      [kind](const FocusSourceFactory& f) { return f.kind == kind && f.open; });
    if (factory == factories.end()) {
      out.tried.push_back(fmt::format("{}: not built in", focus_source_name(kind)));
      continue;
    }
    FocusOpenResult opened = factory->open(env);
    if (!opened) {
      out.tried.push_back(fmt::format("{}: {}", focus_source_name(kind), opened.error().text));
      if (out.remedy.empty()) {
        out.remedy = opened.error().remedy;
        out.remedy_command = opened.error().remedy_command;
      }
      if (opened.error().unsupported) {
        out.unsupported = true;
        out.desktop = "gamescope";
        break;
      }
      continue;
    }
    if (!*opened) continue;
    out.source = std::move(*opened);
    out.partial = kind == FocusSourceKind::x11_ewmh && !env.wayland_display.empty();
    // gamescope's root, found without its environment.
    if (out.source->kind() == FocusSourceKind::gamescope) out.desktop = "gamescope";
    break;
  }
  return out;
}

struct FocusWatch::Inner {
  Callback callback;
  FocusWatchOptions options;
  FocusSelection selection;
  std::string source_name;  // of the source that answered last
  bool answered = false;    // a source answered since the start
  FocusState last;
  bool reported = false;
  pid_t own_pid = 0;
  platform::OwnedThread thread;

  // The thread goes first: it uses everything above until it has stopped.
  ~Inner() { thread.stop(); }

  void report(const FocusState& now) {
    if (reported && now == last) return;
    reported = true;
    last = now;
    callback(last);
  }

  FocusState unavailable() const {
    return FocusState{FocusStatus::unavailable, {}, {}, selection.desktop, selection.remedy};
  }

  // What a change of the focus means. A source that sees only XWayland's
  // windows cannot tell a game that is a native Wayland client from a game
  // in the background: where no window of its server is Sober's, the focus
  // counts as unknowable here rather than as "another window".
  FocusState judge(const FocusReport& r) {
    FocusState s{FocusStatus::other, source_name, "no window", selection.desktop};
    if (r.has_window) {
      const std::string cgroup = read_cgroup(options.proc_root, r.window.pid);
      const WindowIdentity id = identity_of(r.window, cgroup);
      s.window = window_label(r.window.app_id, r.window.wm_class, r.window.desktop_file);
      if (is_sober_window(id)) {
        s.status = FocusStatus::game;
        return s;
      }
      if (is_own_window(id, own_pid)) s.status = FocusStatus::own;
    }
    if (selection.partial && selection.source) {
      if (auto windows = selection.source->windows()) {
        const bool sober_here = std::any_of(windows->begin(), windows->end(), [&](const FocusWindow& w) {
          const std::string cgroup = read_cgroup(options.proc_root, w.pid);
          return is_sober_window(identity_of(w, cgroup));
        });
        if (!sober_here && s.status != FocusStatus::own) {
          return FocusState{FocusStatus::unavailable, {}, s.window,
                            selection.desktop + " with Sober as a Wayland client", selection.remedy};
        }
      }
    }
    return s;
  }

  // Takes what the source has; false when it went away.
  bool take() {
    auto reports = selection.source->dispatch();
    if (!reports) return false;
    for (const FocusReport& r : *reports) report(judge(r));
    return true;
  }

  void lose() {
    selection.source.reset();
    report(FocusState{FocusStatus::lost, source_name, {}, selection.desktop});
  }

  // Opens a source; true when one answered.
  bool open() {
    FocusSelection next = select_focus_source(options.environment, options.factories);
    if (!next.source) {
      if (!answered) selection = std::move(next);
      return false;
    }
    selection = std::move(next);
    source_name = std::string(focus_source_name(selection.source->kind()));
    answered = true;
    if (!take()) {
      lose();
      return false;
    }
    return true;
  }

  void run(const platform::ThreadStop& stop) {
    std::uint64_t next_try = now_ns() + options.retry_ns;
    while (!stop.requested()) {
      if (!selection.source) {
        // Nothing answered at the start: nothing to wait for but the stop.
        // A source that answered and went away: tried again every retry_ns.
        int timeout_ms = -1;
        if (answered) {
          const std::uint64_t now = now_ns();
          if (now >= next_try) {
            next_try = now + options.retry_ns;
            if (open()) continue;
          }
          const std::uint64_t left = next_try > now_ns() ? next_try - now_ns() : 0;
          timeout_ms = static_cast<int>(std::min<std::uint64_t>((left + 999'999) / 1'000'000, 1000));
        }
        pollfd wake{stop.fd(), POLLIN, 0};
        (void)::poll(&wake, 1, timeout_ms);
        continue;
      }
      pollfd fds[2] = {{stop.fd(), POLLIN, 0}, {selection.source->fd(), selection.source->poll_events(), 0}};
      const int r = ::poll(fds, 2, -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        lose();
        next_try = now_ns() + options.retry_ns;
        continue;
      }
      if (stop.requested()) break;
      if (fds[1].revents == 0) continue;
      // A hang-up still lets what came before it be read; the next dispatch
      // then fails.
      if (!take() || (fds[1].revents & (POLLERR | POLLNVAL)) != 0) {
        lose();
        next_try = now_ns() + options.retry_ns;
      }
    }
  }
};

FocusWatch::FocusWatch(std::unique_ptr<Inner> inner) noexcept : inner_(std::move(inner)) {}
FocusWatch::FocusWatch(FocusWatch&&) noexcept = default;
FocusWatch& FocusWatch::operator=(FocusWatch&&) noexcept = default;
FocusWatch::~FocusWatch() = default;

void FocusWatch::stop() noexcept {
  inner_.reset();
}

const std::vector<std::string>& FocusWatch::tried() const noexcept {
  static const std::vector<std::string> none;
  return inner_ ? inner_->selection.tried : none;
}

std::expected<FocusWatch, std::string> FocusWatch::start(Callback callback, FocusWatchOptions options) {
  auto inner = std::make_unique<Inner>();
  inner->callback = std::move(callback);
  inner->own_pid = options.own_pid != 0 ? options.own_pid : ::getpid();
  inner->options = std::move(options);
  if (!inner->open() && !inner->answered) inner->report(inner->unavailable());
  Inner* raw = inner.get();
  auto thread = platform::OwnedThread::start(kFocusWatchThreadName,
                                             [raw](const platform::ThreadStop& stop) { raw->run(stop); });
  if (!thread) return std::unexpected(fmt::format("focus watch thread: {}", thread.error()));
  inner->thread = std::move(*thread);
  return FocusWatch(std::move(inner));
}

}  // namespace kv::engine
