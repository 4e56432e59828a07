#pragma once

// File-open pickers: a dialog program (kdialog, zenity) run as a child, or
// the desktop's file-chooser portal over the session bus. The pieces are
// public so a caller can chain the dialogs in its own order.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv::platform {

// One filter of the portal dialog: a label and bare extensions ("png").
struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;
};

// How one run of a dialog program ended.
struct DialogRun {
  enum class Outcome {
    not_started,  // the program could not be started
    cancelled,    // it ended unsuccessfully (the user pressed Cancel)
    empty,        // it succeeded but printed nothing
    chosen,       // it printed a path
    timed_out,    // nobody answered in time; the dialog was closed
  };
  Outcome outcome = Outcome::not_started;
  std::optional<std::filesystem::path> path;  // set for chosen only
};

// How long a picker waits for the user before it gives up.
inline constexpr std::chrono::milliseconds kPickerTimeout = std::chrono::minutes(10);

// The X11 window the dialogs open above (none: no parent is named). Set once
// by the window shell; read by the pickers on any thread.
void set_dialog_parent(std::optional<unsigned long> x11_window);
[[nodiscard]] std::optional<unsigned long> dialog_parent();
// The portal's parent-window text: "x11:<hex id>", or empty for none.
[[nodiscard]] std::string portal_parent_window(std::optional<unsigned long> x11_window);

// Runs a dialog program (looked up on PATH) and waits for it at most
// `timeout` (then it is killed); its standard output is the chosen path.
[[nodiscard]] DialogRun run_dialog_program(const std::vector<std::string>& argv,
                                           std::chrono::milliseconds timeout = kPickerTimeout);

// A dialog's standard output as a path: decoded as UTF-8 with invalid bytes
// replaced, white space trimmed at both ends; none when nothing is left.
[[nodiscard]] std::optional<std::filesystem::path> dialog_output_path(std::string_view output);

// kdialog [--attach <parent>] --title <title> --getopenfilename . <filter text>
[[nodiscard]] std::vector<std::string> kdialog_open_argv(std::string_view title, std::string_view filter_text,
                                                         std::optional<unsigned long> parent = std::nullopt);

// The desktop file-chooser portal's OpenFile with one filter, above the
// dialog parent. Waits for the user at most `timeout`. No session bus, no
// portal, a cancel, no answer in time or a non-file answer: none.
[[nodiscard]] std::optional<std::filesystem::path> portal_open_file(
    std::string_view title, const FileFilter& filter, std::chrono::milliseconds timeout = kPickerTimeout);

// The portal's request object path for our bus name and a handle token:
// ":1.42" + "tok" -> "/org/freedesktop/portal/desktop/request/1_42/tok".
[[nodiscard]] std::string portal_request_path(std::string_view unique_name, std::string_view token);

// The glob patterns of a filter: "*.png" and, when different, "*.PNG".
[[nodiscard]] std::vector<std::string> portal_glob_patterns(const std::vector<std::string>& extensions);

// A local file:// URI (empty host or "localhost") as a path, %XX decoded.
[[nodiscard]] std::optional<std::filesystem::path> path_from_file_uri(std::string_view uri);

// How long the OpenURI portal may take to accept a folder.
inline constexpr std::chrono::milliseconds kPortalCallTimeout{5000};

// Hands the folder open at `dir_fd` to the desktop's OpenURI portal
// (OpenFile, above the dialog parent) as a descriptor, so the file manager
// shows the folder that was opened, whatever its path names by the time it
// looks. (OpenDirectory would show the folder above it, with this one
// selected.) The portal gets a fresh O_PATH descriptor of the same
// folder. True once the portal took the request; false when there is no
// session bus, no portal, or it refused or did not answer the call.
[[nodiscard]] bool portal_open_folder(int dir_fd, std::chrono::milliseconds timeout = kPortalCallTimeout);

// The Mods page's picker: kdialog when it is on PATH (once it has run, its
// answer is final), otherwise the portal.
[[nodiscard]] std::optional<std::filesystem::path> pick_file(std::string_view title, std::string_view filter_text,
                                                             std::string_view filter_name,
                                                             const std::vector<std::string>& extensions,
                                                             std::chrono::milliseconds timeout = kPickerTimeout);

}  // namespace kv::platform
