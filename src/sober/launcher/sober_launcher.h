#pragma once

// Starting, stopping and inspecting Sober from outside, and turning pasted
// text into a join link. Every outside program runs through the platform
// process runner with an explicit argument list.

#include <cstdint>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/app_config.h"
#include "platform/files.h"
#include "platform/unique_fd.h"
#include "sober/launcher/sober_paths.h"
#include "sober/launcher/sober_process.h"

namespace kv::sober {

// Whether a program is on PATH (a regular file; the execute bit is not asked).
using platform::find_on_path;

struct SoberStatus {
  std::optional<std::string> graphics_mode_in_file;    // "graphics_optimization_mode" of config.json
  std::optional<std::uint32_t> framerate_cap_in_file;  // read_framerate_cap of the XML
  bool flatpak_available = false;
  bool sober_installed = false;
  bool gamemoderun_available = false;
  bool mangohud_available = false;
  // `flatpak info` was killed at its time-out: "not installed" is then a
  // guess, and the window says so.
  bool flatpak_timed_out = false;
  bool operator==(const SoberStatus&) const = default;
};

// How long one `flatpak info` or `flatpak kill` may take; a flatpak that
// has not answered by then is killed and counts as "not installed" / done.
inline constexpr std::chrono::milliseconds kFlatpakTimeout{10'000};

// Runs `flatpak info org.vinegarhq.Sober` when flatpak is on PATH, waiting
// at most `flatpak_timeout`; call it off the GUI thread.
[[nodiscard]] SoberStatus probe_sober_status(const SoberPaths& paths,
                                             std::chrono::milliseconds flatpak_timeout = kFlatpakTimeout);

// The line the window shows when `flatpak info` timed out; none otherwise.
[[nodiscard]] std::optional<std::string> flatpak_status_note(const SoberStatus& status);

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

// The start of the name of the control socket that MangoHud opens inside our
// launches (its "control=" key); MangoHud appends its process ID. It carries
// the user ID because abstract socket names are shared by every user of the
// machine.
[[nodiscard]] std::string mangohud_control_prefix();

// Added to the launcher log after the start notice of a launch with MangoHud
// on; the telemetry thread watches for it.
inline constexpr std::string_view kMangohudLaunchNotice = "[launcher] MangoHud frame-rate logging on";

// The driver variables passed to Sober, in their fixed order. With MangoHud
// on, also creates the mangohud_logs folder (failure ignored).
[[nodiscard]] EnvPairs sober_launch_env(const SoberPaths& paths, const config::AppConfig& config);

// The argument list of a launch, program first ("gamemoderun" or "flatpak").
// `use_gamemoderun` is whether the wrapper is wanted and found.
[[nodiscard]] std::vector<std::string> sober_launch_argv(const SoberPaths& paths, const config::AppConfig& config,
                                                         const EnvPairs& env, bool use_gamemoderun,
                                                         std::string_view link);

// Makes sure the virtual devices are pre-bound and returns the status text
// to show after "Pre-Bind: " (the keeper's status message).
using PrebindStep = std::function<std::string()>;

// Pre-binds, applies the configuration (its failure is dropped), starts Sober
// without waiting and hands its output streams to two reader threads, owned
// by paths.output_readers, that add every line to paths.launcher_log.
// Returns the notices, or the launch error.
[[nodiscard]] std::expected<std::vector<std::string>, std::string> launch_sober(
    const SoberPaths& paths, const config::AppConfig& config, std::optional<std::string_view> link,
    const PrebindStep& prebind);

// Starts a thread that adds every line of `fd` to `log` until the stream
// ends; the error when the thread cannot be created. launch_sober's own
// starts it on paths.output_readers.
using ReaderStarter =
    std::function<std::expected<void, std::string>(platform::UniqueFd fd, std::shared_ptr<LauncherLog> log)>;

// The same with the reader threads started through `start_reader`. When one
// cannot be started, Sober is stopped and that is the launch error.
[[nodiscard]] std::expected<std::vector<std::string>, std::string> launch_sober(
    const SoberPaths& paths, const config::AppConfig& config, std::optional<std::string_view> link,
    const PrebindStep& prebind, const ReaderStarter& start_reader);

// What one kill did: how many of Sober's own processes were sent the clean
// termination signal, and whether `flatpak kill` was killed at its time-out.
struct KillReport {
  std::size_t signalled = 0;
  bool flatpak_timed_out = false;
};

// SIGTERM to every process that is Sober's own (sober_process.h), up to
// 1.5 s for them to end, then `flatpak kill` (when flatpak is found, waited
// for at most `flatpak_timeout`) for what is left; never fails.
[[nodiscard]] KillReport kill_sober_instances(const KillOptions& options,
                                              std::chrono::milliseconds flatpak_timeout = kFlatpakTimeout);
// The same, as the notice the Kill button shows.
[[nodiscard]] std::string kill_sober();
[[nodiscard]] std::string kill_sober(const KillOptions& options);

// Kill, wait 250 ms so an exiting client writes its own settings first, then
// apply. Success: "Killed Sober · " followed by the apply notices; when
// `flatpak kill` timed out, the line ends with a note saying so, and starts
// with "Killed Sober" only when Sober's own processes were signalled.
[[nodiscard]] std::expected<std::string, std::string> kill_and_apply(
    const SoberPaths& paths, const config::AppConfig& config, const KillOptions& options = {},
    std::chrono::milliseconds flatpak_timeout = kFlatpakTimeout);

// Sober's own settings window, not waited for.
[[nodiscard]] std::expected<void, std::string> open_sober_settings();

// Why a folder was not shown: the line for the page, and whether it was
// refused for what was found planted (rather than a missing opener).
struct FolderOpenError {
  std::string text;
  bool refused = false;
};

// Shows one of Sober's folders in the file manager. The folder is reached
// from Sober's folder without following a link, each missing level made
// below the one above it; a link, a file or anything else in its place or
// on the way is refused ("Refusing to follow a link: <path>", "Refusing to
// open <path>: not a folder"), and nothing is opened or made outside. The
// desktop's OpenURI portal is handed the opened folder itself; only when no
// portal answers is `xdg-open` started with the path of the folder just
// proved real ("xdg-open failed: <system error>" when it cannot start).
[[nodiscard]] std::expected<void, FolderOpenError> open_folder(const SoberPaths& paths,
                                                               const std::filesystem::path& folder);

inline constexpr std::string_view kInvalidJoinTarget = "Invalid Place ID, URL, or placeId:jobId.";

// A pasted place ID, web game address, "placeId:jobId" or roblox link as the
// link to give Sober.
[[nodiscard]] std::expected<std::string, std::string> parse_join_target(std::string_view text);

inline constexpr std::string_view kDeckFull = "Pinned Game Deck is full (12 games). Remove one to pin another.";

// Why the place text cannot be pinned now (no place ID, not one, the deck
// full, or that place pinned already); none when it can.
[[nodiscard]] std::optional<std::string> pin_refusal(const config::AppConfig& config, std::string_view place_text);

// Appends a pinned game from the two input texts and clears them; false (and
// nothing touched) when the place text is not at least 5 ASCII digits; the
// error kDeckFull (inputs kept) when 12 games are pinned already, and the
// pin_refusal text when that place is pinned already. The caller saves the
// configuration when this returns true.
[[nodiscard]] std::expected<bool, std::string> pin_game(config::AppConfig& config, std::string& name_text,
                                                        std::string& place_text);

}  // namespace kv::sober
