#include "sober/launcher/sober_launcher.h"

#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/file_picker.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/text.h"
#include "platform/unique_fd.h"
#include "sober/launcher/sober_config_writer.h"
#include "sober/launcher/sober_files.h"

namespace kv::sober {

using config::AppConfig;
namespace fs = std::filesystem;

namespace {

const std::string kAppId(kSoberAppId);

// How long Kill lets Sober end on the clean termination signal before
// `flatpak kill` ends what is left.
constexpr auto kCleanExitWait = std::chrono::milliseconds(1500);

std::optional<std::string> graphics_mode_in(const SoberPaths& paths) {
  auto text = read_sober_file(paths, paths.config_json);
  if (!text || platform::json_nesting_exceeds(*text, platform::kMaxJsonDepth)) return std::nullopt;
  const auto root = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!root.is_object()) return std::nullopt;
  const auto it = root.find("graphics_optimization_mode");
  if (it == root.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool all_ascii_digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
}

bool is_place_id(std::string_view s) { return s.size() >= 5 && all_ascii_digits(s); }

// Stops a launch and everything it started: SIGTERM to all of it (the app
// inside gets it directly; the inner bwrap, the sandbox's first process,
// ignores signals from outside and ends with the app), up to 2 s for
// `flatpak run` to end, then SIGKILL to whatever is left, which for the inner
// bwrap ends the whole sandbox. The caller reaps `flatpak run`.
void end_launch(platform::ChildProcess& child) {
  std::vector<platform::UniqueFd> pidfds;
  for (const SoberProcess& process : find_process_tree(child.pid())) {
    if (auto pidfd = open_same_process(process)) pidfds.push_back(std::move(pidfd));
  }
  for (const auto& pidfd : pidfds) (void)send_signal(pidfd, SIGTERM);
  (void)child.wait(std::chrono::seconds(2));
  for (const auto& pidfd : pidfds) (void)send_signal(pidfd, SIGKILL);
}

}  // namespace

namespace {
platform::RunOptions flatpak_options(std::chrono::milliseconds timeout) {
  platform::RunOptions options;
  options.timeout = timeout;
  return options;
}
}  // namespace

SoberStatus probe_sober_status(const SoberPaths& paths, std::chrono::milliseconds flatpak_timeout) {
  SoberStatus status;
  status.graphics_mode_in_file = graphics_mode_in(paths);
  status.framerate_cap_in_file = read_framerate_cap(paths);
  status.flatpak_available = platform::find_on_path("flatpak");
  if (status.flatpak_available) {
    // A wedged flatpak (a stuck system helper, say) must not hold the caller.
    auto run = platform::run_process({"flatpak", "info", kAppId}, flatpak_options(flatpak_timeout));
    status.sober_installed = run && run->status.success();
    status.flatpak_timed_out = run && run->status.timed_out;
  } else {
    std::error_code ec;
    status.sober_installed = fs::is_directory(paths.root, ec);
  }
  status.gamemoderun_available = platform::find_on_path("gamemoderun");
  status.mangohud_available = platform::find_on_path("mangohud");
  return status;
}

std::optional<std::string> flatpak_status_note(const SoberStatus& status) {
  if (!status.flatpak_timed_out) return std::nullopt;
  return platform::timed_out_text("flatpak info", kFlatpakTimeout);
}

std::string mangohud_control_prefix() { return fmt::format("korvanteth-mangohud-{}-", ::geteuid()); }

EnvPairs sober_launch_env(const SoberPaths& paths, const AppConfig& c) {
  EnvPairs env;
  if (c.sober_force_nvidia_gpu) {
    env.emplace_back("__NV_PRIME_RENDER_OFFLOAD", "1");
    env.emplace_back("__GLX_VENDOR_LIBRARY_NAME", "nvidia");
  }
  if (c.sober_nvidia_low_latency) {
    env.emplace_back("__GL_MaxFramesAllowed", "1");
    env.emplace_back("__GL_SYNC_TO_VBLANK", "0");
    env.emplace_back("__GL_THREADED_OPTIMIZATIONS", "1");
  }
  if (c.sober_present_mode != config::PresentMode::auto_) {
    env.emplace_back("MESA_VK_WSI_PRESENT_MODE", std::string(config::to_string(c.sober_present_mode)));
  }
  if (c.sober_mangohud) {
    std::error_code ec;
    fs::create_directories(paths.mangohud_logs, ec);
    env.emplace_back("MANGOHUD", "1");
    // MangoHud writes its log only when logging stops, so the telemetry thread
    // starts and stops logging through the control socket, about once a
    // second. Every frame is a row (log_interval=0), which makes each file's
    // rate exact; nothing starts logging on its own (no autostart_log), so
    // without the telemetry thread no rows pile up in Sober's memory.
    env.emplace_back("MANGOHUD_CONFIG", fmt::format("no_display,output_folder={},log_interval=0,control={}%p",
                                                    paths.mangohud_logs.string(), mangohud_control_prefix()));
  }
  return env;
}

std::vector<std::string> sober_launch_argv(const SoberPaths& paths, const AppConfig& c, const EnvPairs& env,
                                           bool use_gamemoderun, std::string_view link) {
  std::vector<std::string> argv;
  if (use_gamemoderun) argv.emplace_back("gamemoderun");
  argv.emplace_back("flatpak");
  argv.emplace_back("run");
  for (const auto& [name, value] : env) argv.push_back(fmt::format("--env={}={}", name, value));
  if (c.sober_mangohud) argv.push_back(fmt::format("--filesystem={}:rw", paths.mangohud_logs.string()));
  argv.push_back(kAppId);
  if (!link.empty()) argv.emplace_back(link);
  return argv;
}

std::expected<std::vector<std::string>, std::string> launch_sober(const SoberPaths& paths, const AppConfig& c,
                                                                  std::optional<std::string_view> link,
                                                                  const PrebindStep& prebind) {
  const std::shared_ptr<OutputReaders> readers = paths.output_readers;
  return launch_sober(paths, c, link, prebind,
                      [&readers](platform::UniqueFd fd, std::shared_ptr<LauncherLog> log) -> std::expected<void, std::string> {
                        if (!readers) return std::unexpected(std::string("no owner for the output readers"));
                        return readers->start(std::move(fd), std::move(log));
                      });
}

std::expected<std::vector<std::string>, std::string> launch_sober(const SoberPaths& paths, const AppConfig& c,
                                                                  std::optional<std::string_view> link,
                                                                  const PrebindStep& prebind,
                                                                  const ReaderStarter& start_reader) {
  std::vector<std::string> notices;
  notices.push_back("Pre-Bind: " + (prebind ? prebind() : std::string()));
  // A failed apply must not keep the user out of the game.
  if (auto applied = apply_sober_config(paths, c)) {
    notices.insert(notices.end(), applied->begin(), applied->end());
  }
  const EnvPairs env = sober_launch_env(paths, c);
  const bool gamemode = c.sober_gamemode && platform::find_on_path("gamemoderun");
  const std::string_view target = link.value_or(std::string_view());
  const auto argv = sober_launch_argv(paths, c, env, gamemode, target);

  platform::SpawnOptions options;
  options.in = platform::Stream::Inherit;
  options.out = platform::Stream::Pipe;
  options.err = platform::Stream::Pipe;
  options.env = env;
  auto child = platform::spawn_process(argv, options);
  if (!child) {
    return std::unexpected(fmt::format(
        "Failed to launch Sober via flatpak ({}). Verify org.vinegarhq.Sober is installed.", child.error()));
  }
  const auto pid = child->pid();
  if (paths.launcher_log) {
    paths.launcher_log->push(target.empty() ? fmt::format("[launcher] Started Sober (PID {})", pid)
                                            : fmt::format("[launcher] Started Sober (PID {}, target={})", pid, target));
    if (c.sober_mangohud) {
      paths.launcher_log->push(fmt::format("{} (logs in {})", kMangohudLaunchNotice, paths.mangohud_logs.string()));
    }
  }
  for (platform::UniqueFd* fd : {&child->stdout_fd, &child->stderr_fd}) {
    if (auto started = start_reader(std::move(*fd), paths.launcher_log); !started) {
      // Without a reader Sober would block on, or die writing to, its output:
      // stop it rather than leave it half launched. `flatpak run` has become
      // the outer bwrap by now, and ending only that leaves the game running
      // in its sandbox: every process below it gets the signal too.
      end_launch(*child);
      const std::string error = fmt::format("Could not read Sober's output ({}); the launch was stopped.", started.error());
      if (paths.launcher_log) paths.launcher_log->push(fmt::format("[launcher] Stopped Sober (PID {}): {}", pid, error));
      return std::unexpected(error);
    }
  }
  // Sober outlives us; the runner reaps it in the background.
  child->detach();
  notices.push_back(fmt::format("Launched Sober (PID {})", pid));
  return notices;
}

std::string kill_sober() { return kill_sober(KillOptions{}); }

std::string kill_sober(const KillOptions& options) {
  (void)kill_sober_instances(options);
  return "Sent clean termination signal to Sober instances.";
}

KillReport kill_sober_instances(const KillOptions& options, std::chrono::milliseconds flatpak_timeout) {
  KillReport report;
  // The clean termination signal first, to the instance's own processes only
  // (never anything that merely names the app id): `flatpak kill` sends
  // SIGKILL, which would keep the client from writing its settings on exit.
  std::vector<pollfd> ending;
  std::vector<platform::UniqueFd> pidfds;
  for (const SoberProcess& process : find_sober_processes(options.proc_root)) {
    // Ending the outer bwrap would hide the instance from `flatpak kill`
    // while the game runs on; it ends once the sandbox has.
    if (process.outer_bwrap) continue;
    if (options.send) {
      if (options.send(process.pid, SIGTERM) == 0) ++report.signalled;
      continue;
    }
    auto pidfd = open_same_process(process, options.proc_root);
    if (!pidfd || send_signal(pidfd, SIGTERM) != 0) continue;
    ++report.signalled;
    ending.push_back({pidfd.get(), POLLIN, 0});
    pidfds.push_back(std::move(pidfd));
  }
  // A pidfd turns readable when its process ends. The inner bwrap ignores
  // signals from outside its namespace and ends with the app.
  const auto deadline = std::chrono::steady_clock::now() + kCleanExitWait;
  while (!ending.empty()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    const int ready = ::poll(ending.data(), ending.size(), static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) break;
    std::erase_if(ending, [](const pollfd& p) { return p.revents != 0; });
  }
  // Whatever did not end cleanly, and instances we could not see.
  if (platform::find_on_path("flatpak")) {
    auto run = platform::run_process({"flatpak", "kill", kAppId}, flatpak_options(flatpak_timeout));
    report.flatpak_timed_out = run && run->status.timed_out;
  }
  return report;
}

std::expected<std::string, std::string> kill_and_apply(const SoberPaths& paths, const AppConfig& config,
                                                       const KillOptions& options,
                                                       std::chrono::milliseconds flatpak_timeout) {
  const KillReport killed = kill_sober_instances(options, flatpak_timeout);
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  auto applied = apply_sober_config(paths, config);
  if (!applied) return std::unexpected(applied.error());
  // A flatpak that never answered may have left the game running: the line
  // must not read as a finished kill.
  std::vector<std::string> parts;
  if (killed.signalled > 0 || !killed.flatpak_timed_out) parts.emplace_back("Killed Sober");
  parts.insert(parts.end(), applied->begin(), applied->end());
  if (killed.flatpak_timed_out) parts.push_back(platform::timed_out_text("flatpak kill", flatpak_timeout));
  std::string line;
  for (const auto& part : parts) line += (line.empty() ? "" : " \u00b7 ") + part;
  return line;
}

std::expected<void, std::string> open_sober_settings() {
  if (auto pid = platform::spawn_detached({"flatpak", "run", kAppId, "config"}); !pid) {
    return std::unexpected("Failed opening Sober config UI: " + pid.error());
  }
  return {};
}

std::expected<void, FolderOpenError> open_folder(const SoberPaths& paths, const fs::path& folder) {
  // A file (a .desktop file, a page, a program) or a link in the folder's
  // place would be opened by the desktop's default program, outside the
  // sandbox; so would a folder made through a linked "data". Only a real
  // folder inside Sober's tree is shown.
  auto failed = [](const platform::ContainedError& e) {
    return std::unexpected(FolderOpenError{e.text, e.refused()});
  };
  auto location = locate_in_sober(paths, folder, true);
  if (!location) return failed(location.error());
  auto dir = location->dir.open_dir(location->rel, true);
  if (!dir) return failed(dir.error());
  if (platform::portal_open_folder(dir->get())) return {};
  if (auto pid = platform::spawn_detached({"xdg-open", location->dir.full(location->rel).string()}); !pid) {
    return std::unexpected(FolderOpenError{"xdg-open failed: " + pid.error(), false});
  }
  return {};
}

std::expected<std::string, std::string> parse_join_target(std::string_view raw) {
  const std::string_view text = platform::trim(raw);
  const auto invalid = std::unexpected(std::string(kInvalidJoinTarget));
  if (text.empty()) return invalid;
  if (text.starts_with("roblox://") || text.starts_with("roblox-player:")) return std::string(text);

  if (text.starts_with("https://") || text.starts_with("http://")) {
    constexpr std::string_view kGames = "/games/";
    const auto games = text.find(kGames);
    if (games == std::string_view::npos) return std::string(text);
    std::string_view rest = text.substr(games + kGames.size());
    const auto digits_end = std::find_if(rest.begin(), rest.end(), [](char ch) { return ch < '0' || ch > '9'; });
    const std::string_view place = rest.substr(0, static_cast<std::size_t>(digits_end - rest.begin()));
    if (place.size() < 5) return std::string(text);
    constexpr std::string_view kCode = "privateServerLinkCode=";
    std::string_view code;
    if (const auto at = text.find(kCode); at != std::string_view::npos) {
      code = text.substr(at + kCode.size());
      code = code.substr(0, code.find('&'));
    }
    if (!code.empty()) return fmt::format("roblox://placeId={}&linkCode={}", place, code);
    return fmt::format("roblox://placeId={}", place);
  }

  if (const auto colon = text.find(':'); colon != std::string_view::npos) {
    const std::string_view place = platform::trim(text.substr(0, colon));
    const std::string_view job = platform::trim(text.substr(colon + 1));
    if (is_place_id(place) && !job.empty()) return fmt::format("roblox://placeId={}&gameInstanceId={}", place, job);
    return invalid;
  }
  if (is_place_id(text)) return fmt::format("roblox://placeId={}", text);
  return invalid;
}

std::optional<std::string> pin_refusal(const AppConfig& config, std::string_view place_text) {
  const std::string_view place = platform::trim(place_text);
  if (place.empty()) return std::string("Type a Place ID to pin a game.");
  if (!is_place_id(place)) return std::string("A Place ID is at least 5 digits (0-9), e.g. 13772394625.");
  // Loading keeps only the first 12, so a 13th would vanish at the next start.
  if (config.sober_pinned_games.size() >= config::kMaxPinnedGames) return std::string(kDeckFull);
  for (const config::PinnedGame& g : config.sober_pinned_games) {
    if (g.place_id == place) return fmt::format("Place {} is pinned already as \"{}\".", place, g.name);
  }
  return std::nullopt;
}

std::expected<bool, std::string> pin_game(AppConfig& config, std::string& name_text, std::string& place_text) {
  const std::string place(platform::trim(place_text));
  if (!is_place_id(place)) return false;
  if (auto refused = pin_refusal(config, place)) return std::unexpected(std::move(*refused));
  std::string name(platform::trim(name_text));
  if (name.empty()) name = "Place " + place;
  config.sober_pinned_games.push_back({std::move(name), place});
  name_text.clear();
  place_text.clear();
  return true;
}

}  // namespace kv::sober
