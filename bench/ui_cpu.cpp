// The real window's processor use under a virtual X server: idle on each
// page, with the pointer moving over the window, and with the System page's
// sandbox armed while 1000 key presses a second arrive. CPU is the program's
// user + system time over a fixed wall interval, in % of one core; resident
// memory is read at the end of the run.
//
//   bench_ui_cpu [path/to/korvanteth] [seconds per measurement]
#include <signal.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <imgui.h>

#include "../tests/support/xvfb.h"
#include "config/app_config.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/text.h"
#include "ui/app/app.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kv::platform::RunOptions;

// user + system time of `pid` in seconds.
std::optional<double> cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // Fields from the state (3rd) on; utime and stime are the 14th and 15th.
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double resident_mib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

// Where the header's tabs are: the same layout, laid out headless with the
// same fonts.
std::array<std::array<float, 2>, kv::ui::kTabCount> tab_centres() {
  ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  io.DisplaySize = ImVec2(1397, 761);
  io.DeltaTime = 1.0f / 30.0f;
  std::array<std::array<float, 2>, kv::ui::kTabCount> centres{};
  {
    kv::ui::App app(kv::config::AppConfig{},
                    kv::ui::AppOptions{.frameless = true, .have_gl = false, .find_fonts = true, .live_sources = false});
    unsigned char* pixels = nullptr;
    int w = 0, h = 0;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
    ImGui::NewFrame();
    app.frame(kv::ui::FrameInput{}, nullptr);
    ImGui::Render();
    centres = app.tab_centres;
  }
  ImGui::DestroyContext();
  return centres;
}

class Run {
 public:
  Run(const fs::path& binary, const fs::path& root) {
    auto xvfb = kv::test::start_xvfb("1600x900x24");
    if (!xvfb) throw std::runtime_error("Xvfb: " + xvfb.error());
    xvfb_ = std::move(xvfb->process);
    env_ = {{"DISPLAY", xvfb->display},
            {"HOME", (root / "home").string()},
            {"XDG_CONFIG_HOME", (root / "config").string()},
            {"LIBGL_ALWAYS_SOFTWARE", "1"}};
    kv::platform::SpawnOptions po;
    po.in = po.out = po.err = kv::platform::Stream::Null;
    po.env = env_;
    auto prog = kv::platform::spawn_process({binary.string()}, po);
    if (!prog) throw std::runtime_error("korvanteth: " + prog.error());
    program_ = std::move(*prog);
    const auto until = std::chrono::steady_clock::now() + 90s;
    while (std::chrono::steady_clock::now() < until) {
      if (auto out = run({"xdotool", "search", "--name", "Korvanteth v3"})) {
        const std::string id(kv::platform::trim(*out));
        if (!id.empty()) {
          window_ = id.substr(0, id.find('\n'));
          break;
        }
      }
      std::this_thread::sleep_for(300ms);
    }
    if (window_.empty()) throw std::runtime_error("no window appeared");
    focus();
    std::this_thread::sleep_for(3s);  // start-up work and the first frames
  }
  ~Run() {
    program_.signal(SIGKILL);
    (void)program_.wait();
    xvfb_.signal(SIGTERM);
    (void)xvfb_.wait(5000ms);
  }

  std::optional<std::string> run(const std::vector<std::string>& argv) {
    RunOptions o;
    o.capture_stdout = true;
    o.env = env_;
    o.timeout = 60000ms;
    auto r = kv::platform::run_process(argv, o);
    if (!r || !r->status.success()) return std::nullopt;
    return r->out;
  }

  // Starts xdotool with `argv` in the background (it runs through the
  // measurement).
  kv::platform::ChildProcess background(const std::vector<std::string>& argv) {
    kv::platform::SpawnOptions po;
    po.in = po.out = po.err = kv::platform::Stream::Null;
    po.env = env_;
    auto child = kv::platform::spawn_process(argv, po);
    if (!child) throw std::runtime_error("xdotool: " + child.error());
    return std::move(*child);
  }

  void click(float x, float y) {
    (void)run({"xdotool", "mousemove", std::to_string(static_cast<int>(x)), std::to_string(static_cast<int>(y)),
               "click", "1"});
    // Park the pointer on bare glass between the columns.
    (void)run({"xdotool", "mousemove", "10", "400"});
    std::this_thread::sleep_for(1s);
  }

  void focus() { (void)run({"xdotool", "windowfocus", "--sync", window_}); }
  void unfocus() {
    if (auto root = run({"xdotool", "search", "--maxdepth", "0", "--name", ""})) {
      const std::string id(kv::platform::trim(*root));
      (void)run({"xdotool", "windowfocus", id.substr(0, id.find('\n'))});
    }
    std::this_thread::sleep_for(1s);
  }

  // % of one core over `seconds` of wall time.
  double cpu_percent(double seconds) {
    const auto c0 = cpu_seconds(program_.pid());
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const auto c1 = cpu_seconds(program_.pid());
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!c0 || !c1) return -1;
    return 100.0 * (*c1 - *c0) / wall;
  }
  double rss() const { return resident_mib(program_.pid()); }

 private:
  kv::platform::ChildProcess xvfb_;
  kv::platform::ChildProcess program_;
  std::vector<std::pair<std::string, std::string>> env_;
  std::string window_;
};

struct Figures {
  std::vector<std::pair<std::string, double>> cpu;
  double rss = 0;
};

Figures measure(const fs::path& binary, double seconds,
                const std::array<std::array<float, 2>, kv::ui::kTabCount>& tabs) {
  const fs::path root = fs::temp_directory_path() / ("kv_bench_ui_cpu_" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "home");
  fs::create_directories(root / "config");
  Figures f;
  {
    Run r(binary, root);
    static constexpr const char* kPages[] = {"Clash", "Sober", "Mods", "Studio", "System"};
    for (int i = 0; i < kv::ui::kTabCount; ++i) {
      r.click(tabs[i][0], tabs[i][1]);
      f.cpu.emplace_back(std::string("idle, ") + kPages[i] + " page", r.cpu_percent(seconds));
    }
    // Behind another window (the game's, in play): the focus moves to the
    // root window.
    r.click(tabs[0][0], tabs[0][1]);
    r.unfocus();
    f.cpu.emplace_back("unfocused, Clash page", r.cpu_percent(seconds));
    r.focus();
    // Pointer moving over the Clash page, 100 moves a second.
    r.click(tabs[0][0], tabs[0][1]);
    std::vector<std::string> moves{"xdotool"};
    const int count = static_cast<int>(seconds * 100) + 100;
    for (int i = 0; i < count; ++i) {
      moves.insert(moves.end(), {"mousemove", std::to_string(200 + (i * 7) % 900), std::to_string(150 + (i * 3) % 500),
                                 "sleep", "0.01"});
    }
    {
      auto mover = r.background(moves);
      f.cpu.emplace_back("pointer moving, Clash page", r.cpu_percent(seconds));
      mover.signal(SIGKILL);
      (void)mover.wait();
    }
    // The System page's sandbox armed, 1000 key presses a second.
    r.click(tabs[4][0], tabs[4][1]);
    r.click(1397 * 0.58f + 100, 330);  // inside the delivery sandbox area
    std::vector<std::string> keys{"xdotool", "key", "--delay", "1"};
    for (int i = 0; i < static_cast<int>(seconds * 1000) + 1000; ++i) keys.emplace_back("f");
    {
      auto presser = r.background(keys);
      f.cpu.emplace_back("sandbox armed, 1000 keys/s", r.cpu_percent(seconds));
      presser.signal(SIGKILL);
      (void)presser.wait();
    }
    f.rss = r.rss();
  }
  fs::remove_all(root);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path binary = argc > 1 ? fs::path(argv[1]) : fs::canonical("/proc/self/exe").parent_path().parent_path() / "korvanteth";
  const double seconds = argc > 2 ? std::atof(argv[2]) : 5.0;
  for (const char* tool : {"Xvfb", "xdotool"}) {
    if (!kv::platform::find_on_path(tool)) {
      std::fprintf(stderr, "%s is not installed\n", tool);
      return 2;
    }
  }
  try {
    const auto tabs = tab_centres();
    const Figures now = measure(binary, seconds, tabs);
    std::printf("%-32s %14s\n", "window CPU (% of one core)", "current");
    for (const auto& [row, cpu] : now.cpu) std::printf("%-32s %13.1f%%\n", row.c_str(), cpu);
    std::printf("%-32s %10.0f MiB\n", "resident memory", now.rss);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_ui_cpu: %s\n", e.what());
    return 1;
  }
  return 0;
}
