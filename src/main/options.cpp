#include "main/options.h"

#include <charconv>
#include <functional>
#include <limits>

#include "platform/text.h"

namespace kv::main {

using config::AppConfig;
using config::Profile;

std::optional<std::uint32_t> parse_u32(std::string_view text) noexcept {
  return platform::parse_integer_plus<std::uint32_t>(text);
}

std::optional<double> parse_f64(std::string_view text) noexcept {
  // from_chars takes a leading "-" but not "+".
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    // Without this, from_chars would take the "-" left over from "+-5" and read it as -5.
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  double value = 0.0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Text after the number, as in "2.5x", leaves ptr short of the end, and text with no number
  // leaves it at the start; both are refused here.
  if (ptr != text.data() + text.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Overflow reads as infinity, underflow as zero, like any float parser.
    const bool negative = text.front() == '-';
    // from_chars reports both ends of the range with one error and leaves value unchanged, so the
    // text has to decide: "1e-999" has a negative exponent and gives 0, "1e999" gives infinity.
    const bool tiny = text.find_first_of("123456789") == std::string_view::npos ||
                      text.find("e-") != std::string_view::npos || text.find("E-") != std::string_view::npos;
    if (tiny) return negative ? -0.0 : 0.0;
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (ec != std::errc()) return std::nullopt;
  return value;
}

// Ignores ASCII case and accepts several spellings for most profiles; an unknown name gives
// nullopt, and --profile then changes nothing.
std::optional<Profile> parse_profile_name(std::string_view text) {
  const std::string name = platform::ascii_lower(text);
  if (name == "auto" || name == "autosync" || name == "auto_sync") return Profile::auto_sync;
  if (name == "frame_sync" || name == "framesync") return Profile::frame_sync;
  if (name == "wave" || name == "pingwave" || name == "ping_wave") return Profile::ping_wave;
  if (name == "clash" || name == "clash_god") return Profile::clash;
  if (name == "ramp" || name == "ramp_overdrive") return Profile::ramp;
  if (name == "raw" || name == "hyper_raw") return Profile::raw;
  if (name == "classic") return Profile::classic;
  return std::nullopt;
}

// An unknown name is not told apart from "auto": it selects auto_, so it also replaces a backend
// set earlier.
config::EngineBackend parse_backend_name(std::string_view text) {
  const std::string name = platform::ascii_lower(text);
  if (name == "kernel" || name == "kmod") return config::EngineBackend::kernel;
  if (name == "asm" || name == "native" || name == "c++") return config::EngineBackend::native_asm;
  return config::EngineBackend::auto_;
}

CommandLine apply_arguments(AppConfig& config, const std::vector<std::string>& args) {
  CommandLine cl;
  // Starts from the configuration, so --native-frame can only switch native borders on; without it
  // the configured choice stands.
  cl.native_frame = !config.frameless_window;

  using Setter = std::function<void(const std::string&)>;
  // The setter refers to the field itself and must not outlive config; the table that holds it
  // ends with this call.
  auto u32_into = [](std::uint32_t& field) -> Setter {
    return [&field](const std::string& v) {
      if (auto n = parse_u32(v)) field = *n;
    };
  };
  auto text_into = [](std::string& field) -> Setter {
    return [&field](const std::string& v) { field = v; };
  };
  const std::vector<std::pair<std::string_view, Setter>> valued{
      {"--profile",
       [&](const std::string& v) {
         // The preset is applied at its place in the order, so options meant to adjust a profile
         // have to follow --profile.
         if (auto p = parse_profile_name(v)) config::apply_profile_preset(config, *p);
       }},
      {"--kps",
       [&](const std::string& v) {
         // Infinity and NaN parse too, so kps can hold either when this function returns.
         if (auto n = parse_f64(v)) config.kps = *n;
       }},
      {"--arm-ms", u32_into(config.arm_ms)},
      {"--hold-us", u32_into(config.hold_us)},
      {"--fps-target", u32_into(config.fps_target)},
      {"--edges-per-frame", u32_into(config.edges_per_frame)},
      {"--trigger", text_into(config.trigger)},
      {"--spam", text_into(config.spam)},
      {"--secondary-spam", text_into(config.secondary_spam)},
      {"--boost-trigger", text_into(config.boost_trigger)},
      {"--mode",
       [&](const std::string& v) {
         // Anything but "toggle" selects hold, unlike the numeric options, which keep the old
         // value when the text does not fit.
         config.mode = platform::ascii_lower(v) == "toggle" ? config::TriggerMode::toggle : config::TriggerMode::hold;
       }},
      {"--backend", [&](const std::string& v) { config.engine_backend = parse_backend_name(v); }},
      {"--duration",
       [&](const std::string& v) {
         if (auto n = parse_f64(v)) cl.duration = *n;
       }},
  };

  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "-h" || arg == "--help") {
      cl.help = true;
      // Overrides from arguments before the help flag are already in config; later arguments are
      // not read.
      return cl;
    }
    if (arg == "--cli") cl.cli = true;
    else if (arg == "--benchmark") cl.benchmark = true;
    else if (arg == "--keeper") cl.keeper = true;
    else if (arg == "--probe") cl.probe = true;
    else if (arg == "--audit") cl.audit = true;
    else if (arg == "--native-frame") cl.native_frame = true;
    else if (arg == "--dual-channel") config.dual_channel = true;
    else if (arg == "--single-channel") config.dual_channel = false;
    else {
      for (const auto& [name, set] : valued) {
        if (arg != name) continue;
        // A value option consumes the next argument even when it does not
        // parse; as the last argument it is ignored.
        if (i + 1 < args.size()) set(args[++i]);
        break;
      }
    }
  }
  return cl;
}

// The order of the tests is the priority: "--cli --probe" sets both flags and gives probe,
// whichever comes first.
Mode choose_mode(const CommandLine& cl) noexcept {
  if (cl.keeper) return Mode::keeper;
  if (cl.probe) return Mode::probe;
  if (cl.audit) return Mode::audit;
  if (cl.benchmark) return Mode::benchmark;
  if (cl.cli) return Mode::cli;
  return Mode::gui;
}

// Kept by hand: an option added to apply_arguments appears here only when its line is added too.
std::string help_text() {
  return "Korvanteth v3.0.0 \u2014 Pure C++ & x86-64 Assembly Zodaz Ezazez + Sober Launcher\n"
         "\n"
         "USAGE:\n"
         "  korvanteth [OPTIONS]\n"
         "\n"
         "MODES:\n"
         "  (default)             Launch 1397x761 Zazirorare Zizero Verav Studio GUI\n"
         "  --cli                 Run headless terminal engine with live telemetry\n"
         "  --benchmark           Run zero-input C+++ASM timing benchmark and exit\n"
         "  --keeper              Run persistent SCM_RIGHTS virtual device keeper daemon\n"
         "  --probe               Measure real evdev edges/s delivered by Korvanteth devices\n"
         "  --audit               Run read-only Linux Latency Audit and print report\n"
         "  --native-frame        Use native KWin window borders instead of 26 px frameless corners\n"
         "\n"
         "ENGINE OPTIONS:\n"
         "  --profile <NAME>      auto_sync | frame_sync | ping_wave | clash | ramp | raw | classic\n"
         "  --kps <RATE>          Presses/sec per channel (1..10000)\n"
         "  --dual-channel        Enable 180-deg phase-interleaved dual-channel (F + LMB)\n"
         "  --single-channel      Disable dual-channel\n"
         "  --arm-ms <MS>         Hold delay before repeat starts (0 = instant clash)\n"
         "  --hold-us <US>        Key-down pulse width in microseconds (0 = Auto Sober-safe)\n"
         "  --fps-target <FPS>    Fallback FPS for frame_sync / auto_sync\n"
         "  --edges-per-frame <N> Rising edges per frame (1..16)\n"
         "  --trigger <KEY>       Physical trigger key/button (e.g. BTN_EXTRA, BTN_SIDE, f)\n"
         "  --spam <KEY>          Primary output key (e.g. f)\n"
         "  --secondary-spam <K>  Secondary output key/button (e.g. BTN_LEFT)\n"
         "  --boost-trigger <K>   Optional boost overdrive trigger (or none)\n"
         "  --mode <hold|toggle>  Trigger activation mode\n"
         "  --backend <NAME>      auto | kernel | asm\n"
         "  --duration <SEC>      Duration for --benchmark or --probe (default 2.0)\n"
         "  -h, --help            Show this help message\n"
         "\n";
}

}  // namespace kv::main
