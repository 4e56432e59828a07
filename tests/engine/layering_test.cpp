// The engine's three folders include one way: core includes no other engine
// folder and nothing that touches the system, linux_input includes only core,
// runtime includes both. This reads every #include line of src/engine and
// names each one that breaks the rule.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The part between the quotes or angle brackets of an #include line; empty
// for any other line.
std::string included(std::string_view line) {
  const auto first = line.find_first_not_of(" \t");
  if (first == std::string_view::npos || line[first] != '#') return {};
  line.remove_prefix(first + 1);
  line.remove_prefix(std::min(line.find_first_not_of(" \t"), line.size()));
  if (!line.starts_with("include")) return {};
  const auto open = line.find_first_of("\"<");
  if (open == std::string_view::npos) return {};
  const char close = line[open] == '"' ? '"' : '>';
  const auto end = line.find(close, open + 1);
  if (end == std::string_view::npos) return {};
  return std::string(line.substr(open, end - open + 1));
}

// Whether a file of the engine folder `layer` may include `what` (with its
// quotes or brackets).
bool allowed(std::string_view layer, std::string_view what) {
  const bool quoted = what.starts_with('"');
  const std::string_view path = what.substr(1, what.size() - 2);
  if (layer == "core") {
    // Pure: settings, plans and numbers in, decisions out. No descriptors,
    // threads, clocks or system calls.
    if (!quoted) {
      constexpr std::string_view kImpure[] = {"thread", "mutex",   "atomic",   "chrono",     "condition_variable",
                                              "future", "fstream", "iostream", "filesystem", "cstdio"};
      if (std::find(std::begin(kImpure), std::end(kImpure), path) != std::end(kImpure)) return false;
      return path.find('/') == std::string_view::npos && !path.ends_with(".h");
    }
    return path.starts_with("engine/core/") || path.starts_with("config/") || path == "platform/text.h";
  }
  if (layer == "linux_input") {
    return !quoted || !path.starts_with("engine/") || path.starts_with("engine/core/") ||
           path.starts_with("engine/linux_input/");
  }
  return true;  // runtime
}

TEST(EngineLayers, RuleTable) {
  struct Case {
    std::string_view layer;
    std::string_view line;
    bool ok;
  };
  const Case cases[] = {
      {"core", "#include \"engine/core/engine_settings.h\"", true},
      {"core", "#include <algorithm>", true},
      {"core", "#include \"config/app_config.h\"", true},
      {"core", "#include \"engine/linux_input/raw_syscall.h\"", false},
      {"core", "#include \"engine/runtime/scheduling.h\"", false},
      {"core", "#include \"platform/clock.h\"", false},
      {"core", "#include <unistd.h>", false},
      {"core", "#include <sys/epoll.h>", false},
      {"core", "#include \"platform/unique_fd.h\"", false},
      {"core", "#include <thread>", false},
      {"core", "#include <atomic>", false},
      {"linux_input", "#include \"engine/core/key_names.h\"", true},
      {"linux_input", "#include \"engine/linux_input/uinput_device.h\"", true},
      {"linux_input", "#include <sys/ioctl.h>", true},
      {"linux_input", "#include \"platform/unique_fd.h\"", true},
      {"linux_input", "#  include \"engine/runtime/session_watch.h\"", false},
      {"runtime", "#include \"engine/linux_input/output_context.h\"", true},
      {"runtime", "#include \"engine/core/firing_step.h\"", true},
  };
  for (const Case& c : cases) {
    const std::string what = included(c.line);
    ASSERT_FALSE(what.empty()) << c.line;
    EXPECT_EQ(allowed(c.layer, what), c.ok) << c.layer << ": " << c.line;
  }
  EXPECT_EQ(included("// #include is mentioned here"), "");
  EXPECT_EQ(included("int x = 0;"), "");
}

TEST(EngineLayers, SourceTreeFollowsTheRule) {
  const fs::path engine = fs::path(KV_SOURCE_DIR) / "src" / "engine";
  ASSERT_TRUE(fs::is_directory(engine)) << engine;
  std::vector<std::string> folders;
  std::vector<std::string> broken;
  std::size_t lines_seen = 0;
  for (const auto& folder : fs::directory_iterator(engine)) {
    if (!folder.is_directory()) continue;
    const std::string layer = folder.path().filename().string();
    folders.push_back(layer);
    for (const auto& file : fs::recursive_directory_iterator(folder.path())) {
      if (!file.is_regular_file()) continue;
      std::ifstream in(file.path());
      std::string line;
      for (int number = 1; std::getline(in, line); ++number) {
        const std::string what = included(line);
        if (what.empty()) continue;
        ++lines_seen;
        if (!allowed(layer, what)) {
          broken.push_back(fs::relative(file.path(), engine).string() + ":" + std::to_string(number) + " " + what);
        }
      }
    }
  }
  std::sort(folders.begin(), folders.end());
  // A new folder needs its place in the rule first.
  EXPECT_EQ(folders, (std::vector<std::string>{"core", "linux_input", "runtime"}));
  EXPECT_GT(lines_seen, 100u);
  std::string list;
  for (const std::string& b : broken) list += "\n  " + b;
  EXPECT_TRUE(broken.empty()) << "includes against the engine's layering:" << list;
}

}  // namespace
