#include "platform/file_picker.h"

#include <fmt/format.h>
#include <fcntl.h>
#include <poll.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/bus.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/text.h"
#include "platform/unique_fd.h"

namespace kv::platform {
namespace {

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";

// Sends what is still queued and closes the connection before dropping the reference.
struct BusUnref {
  void operator()(sd_bus* b) const noexcept { sd_bus_flush_close_unref(b); }
};
struct MessageUnref {
  void operator()(sd_bus_message* m) const noexcept { sd_bus_message_unref(m); }
};
// Releasing the slot also removes its match, so the handler can no longer run with the userdata
// pointer it was given.
struct SlotUnref {
  void operator()(sd_bus_slot* s) const noexcept { sd_bus_slot_unref(s); }
};
using Bus = std::unique_ptr<sd_bus, BusUnref>;
using Message = std::unique_ptr<sd_bus_message, MessageUnref>;
using Slot = std::unique_ptr<sd_bus_slot, SlotUnref>;

// What the Response signal (or the portal vanishing) left for the wait loop.
struct PendingRequest {
  std::string handle;        // the request object we wait on
  std::string portal_owner;  // unique name of the portal that answered the call
  // Ends the wait loop. It can be true while `path` is empty: the dialog was dismissed, the answer
  // was unusable, or the portal left the bus.
  bool done = false;
  std::optional<std::filesystem::path> path;
};

// Adds one string-valued entry to the a{sv} array the caller has open. The first failing step
// skips the others and its code is returned with the entry possibly half written, so the caller
// must then discard the message.
int append_string_option(sd_bus_message* m, const char* key, const char* value) {
  int r = sd_bus_message_open_container(m, 'e', "sv");
  if (r >= 0) r = sd_bus_message_append(m, "s", key);
  if (r >= 0) r = sd_bus_message_append(m, "v", "s", value);
  if (r >= 0) r = sd_bus_message_close_container(m);
  return r;
}

// Builds a list holding a single filter, as a(sa(us)): the filter's name and its patterns.
// Containers must be closed in the reverse of the order they were opened.
int append_filters_option(sd_bus_message* m, const FileFilter& filter) {
  int r = sd_bus_message_open_container(m, 'e', "sv");
  if (r >= 0) r = sd_bus_message_append(m, "s", "filters");
  if (r >= 0) r = sd_bus_message_open_container(m, 'v', "a(sa(us))");
  if (r >= 0) r = sd_bus_message_open_container(m, 'a', "(sa(us))");
  if (r >= 0) r = sd_bus_message_open_container(m, 'r', "sa(us)");
  if (r >= 0) r = sd_bus_message_append(m, "s", filter.name.c_str());
  if (r >= 0) r = sd_bus_message_open_container(m, 'a', "(us)");
  for (const auto& pattern : portal_glob_patterns(filter.extensions)) {
    // The 0 marks the string as a glob pattern rather than a MIME type in the portal's filter
    // format.
    if (r >= 0) r = sd_bus_message_append(m, "(us)", 0u, pattern.c_str());
  }
  // Five containers are open here: the entry, the variant, the filter array, the struct and the
  // pattern array. Four close in this loop and the entry closes after it.
  for (int i = 0; i < 4 && r >= 0; ++i) r = sd_bus_message_close_container(m);
  if (r >= 0) r = sd_bus_message_close_container(m);
  return r;
}

// Response (u response, a{sv} results): the first of results["uris"].
std::optional<std::filesystem::path> read_response(sd_bus_message* m) {
  // Only 0 means that files were chosen; starting from a non-zero value keeps an unread response
  // from looking like success.
  std::uint32_t response = 2;
  if (sd_bus_message_read(m, "u", &response) < 0 || response != 0) return std::nullopt;
  if (sd_bus_message_enter_container(m, 'a', "{sv}") <= 0) return std::nullopt;
  std::optional<std::filesystem::path> path;
  while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
    const char* key = nullptr;
    if (sd_bus_message_read(m, "s", &key) < 0) return std::nullopt;
    // A "uris" value that is not a string array fails to open and falls through to the skip below,
    // which still moves past the variant.
    if (std::string_view(key) == "uris" && sd_bus_message_enter_container(m, 'v', "as") > 0) {
      char** uris = nullptr;
      if (sd_bus_message_read_strv(m, &uris) < 0) return std::nullopt;
      if (uris != nullptr && uris[0] != nullptr) path = path_from_file_uri(uris[0]);
      // sd_bus_message_read_strv hands over an allocated array of allocated strings, so both
      // levels are freed here, after the first URI has been converted.
      for (char** u = uris; u != nullptr && *u != nullptr; ++u) free(*u);
      free(uris);
      if (sd_bus_message_exit_container(m) < 0) return std::nullopt;
    } else if (sd_bus_message_skip(m, "v") < 0) {
      return std::nullopt;
    }
    if (sd_bus_message_exit_container(m) < 0) return std::nullopt;
  }
  return path;
}

// Accepts the first Response whose sender and object path both match the request; `done` makes
// later ones no-ops. An answer that read_response cannot use still sets `done`, so the wait ends
// with no path.
int on_response(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* req = static_cast<PendingRequest*>(userdata);
  // Only the portal that took the call may answer it.
  const char* sender = sd_bus_message_get_sender(m);
  const char* path = sd_bus_message_get_path(m);
  if (req->done || sender == nullptr || path == nullptr || req->portal_owner != sender || req->handle != path) {
    return 0;
  }
  req->path = read_response(m);
  req->done = true;
  return 0;
}

// The match covers every name on the bus, hence the check for the portal's name and for the owner
// that took our call. Without this handler, a portal that exits with the dialog open would keep
// the caller waiting until the deadline.
int on_owner_changed(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* req = static_cast<PendingRequest*>(userdata);
  const char* name = nullptr;
  const char* old_owner = nullptr;
  const char* new_owner = nullptr;
  if (sd_bus_message_read(m, "sss", &name, &old_owner, &new_owner) < 0) return 0;
  if (std::string_view(name) == kPortalName && req->portal_owner == old_owner) req->done = true;
  return 0;
}

// Subscribes to Response on the current `req->handle`; a changed handle needs a new match. `req`
// is kept as a raw pointer and must outlive the returned slot. Null means the match could not be
// added.
Slot match_response(sd_bus* bus, PendingRequest* req) {
  sd_bus_slot* slot = nullptr;
  if (sd_bus_match_signal(bus, &slot, nullptr, req->handle.c_str(), "org.freedesktop.portal.Request", "Response",
                          on_response, req) < 0) {
    return nullptr;
  }
  return Slot(slot);
}

// Guards g_parent, which set_dialog_parent and dialog_parent may touch from different threads.
std::mutex g_parent_mutex;
std::optional<unsigned long> g_parent;

// The process id and an atomic counter keep tokens distinct between concurrent picks, for example
// korvanteth_4711_0 and then korvanteth_4711_1. Letters, digits and underscores are all that a
// D-Bus object path element allows.
std::string next_token() {
  static std::atomic<unsigned> counter{0};
  return fmt::format("korvanteth_{}_{}", ::getpid(), counter.fetch_add(1));
}

// Gives -1 for a character that is not a hex digit, which path_from_file_uri treats as a malformed
// escape.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

void set_dialog_parent(std::optional<unsigned long> x11_window) {
  std::lock_guard lock(g_parent_mutex);
  g_parent = x11_window;
}

std::optional<unsigned long> dialog_parent() {
  std::lock_guard lock(g_parent_mutex);
  return g_parent;
}

// The portal wants the window id in hex: 62914567 becomes "x11:3c00007". An empty string means no
// parent.
std::string portal_parent_window(std::optional<unsigned long> x11_window) {
  return x11_window ? fmt::format("x11:{:x}", *x11_window) : std::string();
}

// The timeout is tested before the exit status so that a dialog that ran out of time is not
// reported as cancelled. A successful exit that printed only blanks counts as `empty`, not as a
// choice.
DialogRun run_dialog_program(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  RunOptions options;
  options.capture_stdout = true;
  options.timeout = timeout;
  auto result = run_process(argv, options);
  if (!result) return {};
  if (result->status.timed_out) return {DialogRun::Outcome::timed_out, std::nullopt};
  if (!result->status.success()) return {DialogRun::Outcome::cancelled, std::nullopt};
  auto path = dialog_output_path(result->out);
  if (!path) return {DialogRun::Outcome::empty, std::nullopt};
  return {DialogRun::Outcome::chosen, std::move(path)};
}

std::optional<std::filesystem::path> dialog_output_path(std::string_view output) {
  const std::string text = utf8_lossy(output);
  const std::string_view trimmed = trim(text);
  if (trimmed.empty()) return std::nullopt;
  return std::filesystem::path(std::string(trimmed));
}

// Unlike the portal, kdialog gets the window id in decimal. The "." is the folder the dialog
// starts in, and the filter has to follow it.
std::vector<std::string> kdialog_open_argv(std::string_view title, std::string_view filter_text,
                                           std::optional<unsigned long> parent) {
  std::vector<std::string> argv{"kdialog"};
  if (parent) {
    argv.emplace_back("--attach");
    argv.push_back(std::to_string(*parent));
  }
  for (std::string_view a : {std::string_view("--title"), title, std::string_view("--getopenfilename"),
                             std::string_view("."), filter_text})
    argv.emplace_back(a);
  return argv;
}

// Predicts the request object's path by the portal's naming rule: ":1.42" with token "t" gives
// /org/freedesktop/portal/desktop/request/1_42/t. This is what lets portal_open_file subscribe
// before it calls.
std::string portal_request_path(std::string_view unique_name, std::string_view token) {
  std::string sender(unique_name.starts_with(':') ? unique_name.substr(1) : unique_name);
  for (char& c : sender) {
    if (c == '.') c = '_';
  }
  return fmt::format("{}/request/{}/{}", kPortalPath, sender, token);
}

// Gives a lower-case and an upper-case pattern per extension: "png" yields "*.png" and "*.PNG". An
// extension without letters, such as "001", yields one, since both forms are equal.
std::vector<std::string> portal_glob_patterns(const std::vector<std::string>& extensions) {
  std::vector<std::string> patterns;
  for (const auto& ext : extensions) {
    patterns.push_back("*." + ascii_lower(ext));
    std::string upper = ext;
    for (char& c : upper) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    if (upper != ascii_lower(ext)) patterns.push_back("*." + upper);
  }
  return patterns;
}

std::optional<std::filesystem::path> path_from_file_uri(std::string_view uri) {
  constexpr std::string_view scheme = "file://";
  if (!starts_with_ci(uri, scheme)) return std::nullopt;
  uri.remove_prefix(scheme.size());
  const auto slash = uri.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view host = uri.substr(0, slash);
  if (!host.empty() && host != "localhost") return std::nullopt;
  // The slash stays, so the result is an absolute path.
  uri.remove_prefix(slash);
  std::string out;
  for (std::size_t i = 0; i < uri.size(); ++i) {
    if (uri[i] != '%') {
      out.push_back(uri[i]);
      continue;
    }
    if (i + 2 >= uri.size()) return std::nullopt;
    const int hi = hex_value(uri[i + 1]);
    const int lo = hex_value(uri[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  // "%00" decodes to a NUL, at which system calls would cut the path short and name a different
  // file.
  if (out.find('\0') != std::string::npos) return std::nullopt;
  return std::filesystem::path(out);
}

std::optional<std::filesystem::path> portal_open_file(std::string_view title, const FileFilter& filter,
                                                      std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  sd_bus* raw = nullptr;
  if (sd_bus_open_user(&raw) < 0) return std::nullopt;
  Bus bus(raw);
  const char* unique = nullptr;
  if (sd_bus_get_unique_name(bus.get(), &unique) < 0) return std::nullopt;

  // Listen before calling, on the path the portal will use, so an early
  // answer is not missed.
  const std::string token = next_token();
  PendingRequest req;
  req.handle = portal_request_path(unique, token);
  Slot response_slot = match_response(bus.get(), &req);
  if (!response_slot) return std::nullopt;
  sd_bus_slot* owner_raw = nullptr;
  if (sd_bus_match_signal(bus.get(), &owner_raw, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                          "org.freedesktop.DBus", "NameOwnerChanged", on_owner_changed, &req) < 0) {
    return std::nullopt;
  }
  Slot owner_slot(owner_raw);

  sd_bus_message* call_raw = nullptr;
  if (sd_bus_message_new_method_call(bus.get(), &call_raw, kPortalName, kPortalPath,
                                     "org.freedesktop.portal.FileChooser", "OpenFile") < 0) {
    return std::nullopt;
  }
  Message call(call_raw);
  const std::string title_text(title);
  // With the window as parent the dialog opens above it, not behind it.
  const std::string parent = portal_parent_window(dialog_parent());
  int r = sd_bus_message_append(call.get(), "ss", parent.c_str(), title_text.c_str());
  if (r >= 0) r = sd_bus_message_open_container(call.get(), 'a', "{sv}");
  if (r >= 0) r = append_string_option(call.get(), "handle_token", token.c_str());
  if (r >= 0) r = sd_bus_message_open_container(call.get(), 'e', "sv");
  if (r >= 0) r = sd_bus_message_append(call.get(), "s", "modal");
  if (r >= 0) r = sd_bus_message_append(call.get(), "v", "b", 1);
  if (r >= 0) r = sd_bus_message_close_container(call.get());
  if (r >= 0) r = append_filters_option(call.get(), filter);
  if (r >= 0) r = sd_bus_message_close_container(call.get());
  if (r < 0) return std::nullopt;

  BusError error;
  sd_bus_message* reply_raw = nullptr;
  if (sd_bus_call(bus.get(), call.get(), 0, &error.error, &reply_raw) < 0) return std::nullopt;
  Message reply(reply_raw);
  const char* handle = nullptr;
  const char* owner = sd_bus_message_get_sender(reply.get());
  if (sd_bus_message_read(reply.get(), "o", &handle) < 0 || owner == nullptr) return std::nullopt;
  req.portal_owner = owner;
  if (req.handle != handle) {
    // Portals older than the handle_token option pick their own path.
    req.handle = handle;
    response_slot = match_response(bus.get(), &req);
    if (!response_slot) return std::nullopt;
  }

  // The user may take minutes; a stop of the thread (the window closing)
  // is looked for every 100 ms meanwhile.
  const int cancel_fd = ScopedCancel::current();
  while (!req.done) {
    r = sd_bus_process(bus.get(), nullptr);
    if (r < 0) return std::nullopt;
    if (r > 0) continue;
    if (cancel_fd >= 0) {
      pollfd p{cancel_fd, POLLIN, 0};
      if (::poll(&p, 1, 0) > 0) return std::nullopt;
    }
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return std::nullopt;
    if (cancel_fd >= 0) left = std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(100));
    const auto left_us = std::chrono::duration_cast<std::chrono::microseconds>(left).count();
    if (sd_bus_wait(bus.get(), static_cast<std::uint64_t>(left_us)) < 0) return std::nullopt;
  }
  return req.path;
}

bool portal_open_folder(int dir_fd, std::chrono::milliseconds timeout) {
  // The portal takes the descriptor's own path from it and wants one
  // opened with O_PATH, like every OpenURI caller hands it.
  UniqueFd path_fd(::openat(dir_fd, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!path_fd) return false;
  sd_bus* raw = nullptr;
  if (sd_bus_open_user(&raw) < 0) return false;
  Bus bus(raw);
  sd_bus_message* call_raw = nullptr;
  if (sd_bus_message_new_method_call(bus.get(), &call_raw, kPortalName, kPortalPath, "org.freedesktop.portal.OpenURI",
                                     "OpenFile") < 0) {
    return false;
  }
  Message call(call_raw);
  const std::string parent = portal_parent_window(dialog_parent());
  int r = sd_bus_message_append(call.get(), "sh", parent.c_str(), path_fd.get());
  if (r >= 0) r = sd_bus_message_open_container(call.get(), 'a', "{sv}");
  if (r >= 0) r = sd_bus_message_close_container(call.get());
  if (r < 0) return false;
  BusError error;
  sd_bus_message* reply_raw = nullptr;
  const auto usec = std::chrono::duration_cast<std::chrono::microseconds>(timeout).count();
  if (sd_bus_call(bus.get(), call.get(), static_cast<std::uint64_t>(std::max<long long>(usec, 1)), &error.error,
                  &reply_raw) < 0) {
    return false;
  }
  Message reply(reply_raw);
  const char* handle = nullptr;
  return sd_bus_message_read(reply.get(), "o", &handle) >= 0;
}

std::optional<std::filesystem::path> pick_file(std::string_view title, std::string_view filter_text,
                                               std::string_view filter_name,
                                               const std::vector<std::string>& extensions,
                                               std::chrono::milliseconds timeout) {
  if (find_on_path("kdialog")) {
    DialogRun run = run_dialog_program(kdialog_open_argv(title, filter_text, dialog_parent()), timeout);
    // Once kdialog has run, its result is final: a cancelled or timed-out dialog returns no path
    // instead of opening a second one through the portal.
    if (run.outcome != DialogRun::Outcome::not_started) return run.path;
  }
  return portal_open_file(title, FileFilter{std::string(filter_name), extensions}, timeout);
}

}  // namespace kv::platform
