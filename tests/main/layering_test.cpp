// Every folder of src/ includes one way, from the program down to platform:
//
//   main
//   ui/app                    the window, the renderer, the page list
//   ui/pages                  the pages and their pure rules
//   ui/widgets, ui/media      drawing helpers; pictures and sounds
//   ui/base                   what pages and the app share (jobs, saver, layout…)
//   diagnostics               the audit, the module's status
//   sober/mods, sober/telemetry
//   sober/launcher
//   engine/runtime            threads, the controller
//   engine/linux_input        devices
//   engine/core               pure decisions
//   config
//   platform
//
// The table below says, for each folder, what its files may include: a
// prefix ending in '/' stands for a folder, anything else for one file (a
// name without a folder is a header from outside src/: the kernel module's
// records, kmod/korvanteth_ioctl.h). The
// UI reaches the engine through the controller's header only; the engine's
// core includes nothing that touches the system; only the app draws with the
// renderer. This reads every #include line under src/ and names each one that
// breaks the table, and a file in a folder the table does not know. Names
// follow the folders too: a file's code lives in kv::<its top folder>
// (kv::engine for all of src/engine), or in a namespace inside that one.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

struct Layer {
  std::string_view folder;
  std::vector<std::string_view> may_include;
};

const std::vector<Layer>& layers() {
  static const std::vector<Layer> table = {
      {"platform", {"platform/"}},
      {"config", {"config/", "platform/"}},
      {"engine/core", {"engine/core/", "config/", "platform/text.h"}},
      {"engine/linux_input", {"engine/linux_input/", "engine/core/", "korvanteth_ioctl.h", "config/", "platform/"}},
      {"engine/runtime", {"engine/runtime/", "engine/linux_input/", "engine/core/", "config/", "platform/"}},
      {"sober/launcher", {"sober/launcher/", "config/", "platform/"}},
      {"sober/mods", {"sober/mods/", "sober/launcher/", "config/", "platform/"}},
      {"sober/telemetry", {"sober/telemetry/", "sober/launcher/", "config/", "platform/"}},
      {"diagnostics", {"diagnostics/", "sober/launcher/", "engine/", "config/", "platform/"}},
      {"ui/base", {"ui/base/", "diagnostics/", "sober/", "engine/core/", "config/", "platform/"}},
      {"ui/widgets", {"ui/widgets/", "ui/base/", "config/", "platform/"}},
      {"ui/media", {"ui/media/", "ui/base/", "config/", "platform/"}},
      {"ui/pages",
       {"ui/pages/", "ui/widgets/", "ui/media/", "ui/base/", "diagnostics/", "sober/", "engine/core/",
        "engine/runtime/engine_controller.h", "config/", "platform/"}},
      {"ui/app",
       {"ui/", "diagnostics/", "sober/", "engine/core/", "engine/runtime/engine_controller.h", "config/", "platform/"}},
      {"main", {"main/", "ui/app/", "diagnostics/", "sober/", "engine/", "config/", "platform/"}},
  };
  return table;
}

// The part between the quotes or angle brackets of an #include line, with
// them; empty for any other line.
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

// The table's row for a file at `path` (relative to src/), the longest
// folder that holds it; null for a folder the table does not know.
const Layer* layer_of(std::string_view path) {
  const Layer* best = nullptr;
  for (const Layer& layer : layers()) {
    const std::string prefix = std::string(layer.folder) + "/";
    if (path.starts_with(prefix) && (best == nullptr || layer.folder.size() > best->folder.size())) best = &layer;
  }
  return best;
}

// The name of a `namespace kv…` line ("kv::engine"); empty for any other
// line, an alias (`namespace fs = …`) among them.
std::string namespace_named(std::string_view line) {
  const auto first = line.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  line.remove_prefix(first);
  if (!line.starts_with("namespace kv")) return {};
  line.remove_prefix(std::string_view("namespace ").size());
  const auto end = line.find_first_of(" \t{");
  const std::string_view name = line.substr(0, end);
  if (end != std::string_view::npos && line.substr(end).find('=') != std::string_view::npos) return {};
  return std::string(name);
}

// Whether code of the file at `file` (relative to src/) may live in the
// namespace `name`.
bool namespace_fits(std::string_view file, std::string_view name) {
  const std::string top = "kv::" + std::string(file.substr(0, file.find('/')));
  return name == top || name.starts_with(top + "::");
}

bool renderer_header(std::string_view path) {
  return path.starts_with("epoxy/") || path.starts_with("GLFW/") || path.starts_with("GL/");
}

// Whether the file at `file` (relative to src/) may include `what` (with its
// quotes or brackets).
bool allowed(std::string_view file, std::string_view what) {
  const Layer* layer = layer_of(file);
  if (layer == nullptr) return false;
  const bool quoted = what.starts_with('"');
  const std::string_view path = what.substr(1, what.size() - 2);
  if (!quoted) {
    if (renderer_header(path)) return layer->folder == "ui/app";
    if (layer->folder != "engine/core") return true;
    // Pure: settings, plans and numbers in, decisions out. No descriptors,
    // threads, clocks or system calls.
    constexpr std::string_view kImpure[] = {"thread", "mutex",   "atomic",   "chrono",     "condition_variable",
                                            "future", "fstream", "iostream", "filesystem", "cstdio"};
    if (std::find(std::begin(kImpure), std::end(kImpure), path) != std::end(kImpure)) return false;
    return path.find('/') == std::string_view::npos && !path.ends_with(".h");
  }
  // A header wayland-scanner writes into the build folder.
  if (path.find('/') == std::string_view::npos && path.ends_with("-client-protocol.h")) {
    return layer->folder == "engine/runtime";
  }
  return std::any_of(layer->may_include.begin(), layer->may_include.end(), [&](std::string_view entry) {
    return entry.ends_with('/') ? path.starts_with(entry) : path == entry;
  });
}

struct Findings {
  std::vector<std::string> folders;  // every folder holding a source, relative to the root
  std::vector<std::string> broken;   // "<file>:<line> <include>" or "<file>: folder not in the table"
  std::size_t lines_seen = 0;
};

Findings check_tree(const fs::path& root) {
  Findings out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    const std::string file = fs::relative(entry.path(), root).generic_string();
    const std::string folder = fs::path(file).parent_path().generic_string();
    if (std::find(out.folders.begin(), out.folders.end(), folder) == out.folders.end()) out.folders.push_back(folder);
    if (layer_of(file) == nullptr) {
      out.broken.push_back(file + ": folder not in the table");
      continue;
    }
    std::ifstream in(entry.path());
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
      if (const std::string name = namespace_named(line); !name.empty() && !namespace_fits(file, name)) {
        out.broken.push_back(file + ":" + std::to_string(number) + " namespace " + name);
      }
      const std::string what = included(line);
      if (what.empty()) continue;
      ++out.lines_seen;
      if (!allowed(file, what)) out.broken.push_back(file + ":" + std::to_string(number) + " " + what);
    }
  }
  std::sort(out.folders.begin(), out.folders.end());
  std::sort(out.broken.begin(), out.broken.end());
  return out;
}

std::string listed(const std::vector<std::string>& items) {
  std::string list;
  for (const std::string& item : items) list += "\n  " + item;
  return list;
}

TEST(Layering, RuleTable) {
  struct Case {
    std::string_view file;
    std::string_view line;
    bool ok;
  };
  const Case cases[] = {
      {"engine/core/a.cpp", "#include \"engine/core/engine_settings.h\"", true},
      {"engine/core/a.cpp", "#include <algorithm>", true},
      {"engine/core/a.cpp", "#include \"config/app_config.h\"", true},
      {"engine/core/a.cpp", "#include \"platform/text.h\"", true},
      {"engine/core/a.cpp", "#include \"platform/unique_fd.h\"", false},
      {"engine/core/a.cpp", "#include \"engine/linux_input/raw_syscall.h\"", false},
      {"engine/core/a.cpp", "#include \"platform/clock.h\"", false},
      {"engine/core/a.cpp", "#include <unistd.h>", false},
      {"engine/core/a.cpp", "#include <sys/epoll.h>", false},
      {"engine/core/a.cpp", "#include <thread>", false},
      {"engine/core/a.cpp", "#include <chrono>", false},
      {"engine/linux_input/a.cpp", "#include \"engine/core/key_names.h\"", true},
      {"engine/linux_input/a.cpp", "#include <sys/ioctl.h>", true},
      {"engine/linux_input/a.cpp", "#include \"korvanteth_ioctl.h\"", true},
      {"engine/runtime/a.cpp", "#include \"korvanteth_ioctl.h\"", false},
      {"engine/linux_input/a.cpp", "#include \"other-client-protocol.h\"", false},
      {"engine/linux_input/a.cpp", "#  include \"engine/runtime/session_watch.h\"", false},
      {"engine/runtime/a.cpp", "#include \"engine/linux_input/output_context.h\"", true},
      {"engine/runtime/a.cpp", "#include \"wlr-foreign-toplevel-management-unstable-v1-client-protocol.h\"", true},
      {"engine/runtime/a.cpp", "#include \"sober/launcher/sober_paths.h\"", false},
      {"engine/runtime/a.cpp", "#include \"ui/pages/page.h\"", false},
      {"platform/a.cpp", "#include \"config/app_config.h\"", false},
      {"config/a.cpp", "#include \"platform/files.h\"", true},
      {"sober/launcher/a.cpp", "#include \"sober/telemetry/sober_telemetry.h\"", false},
      {"sober/telemetry/a.cpp", "#include \"sober/launcher/sober_paths.h\"", true},
      {"diagnostics/a.cpp", "#include \"engine/runtime/focus_watch.h\"", true},
      {"diagnostics/a.cpp", "#include \"ui/base/layout.h\"", false},
      {"ui/pages/a.cpp", "#include \"engine/runtime/engine_controller.h\"", true},
      {"ui/pages/a.cpp", "#include \"engine/runtime/benchmark.h\"", false},
      {"ui/pages/a.cpp", "#include \"engine/linux_input/keeper.h\"", false},
      {"ui/pages/a.cpp", "#include \"engine/core/key_names.h\"", true},
      {"ui/pages/a.cpp", "#include \"ui/app/app.h\"", false},
      {"ui/pages/a.cpp", "#include \"ui/base/background_jobs.h\"", true},
      {"ui/pages/a_rules.cpp", "#include <GLFW/glfw3.h>", false},
      {"ui/pages/a_rules.cpp", "#include <epoxy/gl.h>", false},
      {"ui/widgets/a.cpp", "#include \"ui/pages/page.h\"", false},
      {"ui/base/a.cpp", "#include \"ui/pages/page.h\"", false},
      {"ui/base/a.cpp", "#include \"ui/widgets/widgets.h\"", false},
      {"ui/widgets/a.cpp", "#include \"ui/base/colors.h\"", true},
      {"ui/base/a.cpp", "#include \"ui/app/app.h\"", false},
      {"ui/app/a.cpp", "#include \"ui/pages/page.h\"", true},
      {"ui/app/a.cpp", "#include <epoxy/gl.h>", true},
      {"ui/app/a.cpp", "#include \"engine/runtime/engine_shared.h\"", false},
      {"main/a.cpp", "#include \"ui/app/app.h\"", true},
      {"main/a.cpp", "#include \"ui/pages/page.h\"", false},
      {"tools/a.cpp", "#include <vector>", false},
  };
  for (const Case& c : cases) {
    const std::string what = included(c.line);
    ASSERT_FALSE(what.empty()) << c.line;
    EXPECT_EQ(allowed(c.file, what), c.ok) << c.file << ": " << c.line;
  }
  EXPECT_EQ(included("// #include is mentioned here"), "");
  EXPECT_EQ(included("int x = 0;"), "");
}

TEST(Layering, NamespacesFollowTopFolders) {
  struct Case {
    std::string_view file;
    std::string_view line;
    bool ok;
  };
  const Case cases[] = {
      {"engine/core/key_names.h", "namespace kv::engine {", true},
      {"engine/linux_input/keeper.h", "namespace kv::engine {", true},
      {"engine/runtime/trigger_watcher.h", "namespace kv::input {", false},
      {"ui/widgets/toolkit_compat.h", "namespace kv::ui::compat {", true},
      {"ui/pages/page.h", "namespace kv::uix {", false},
      {"sober/mods/crosshair.h", "namespace kv::mods {", false},
      {"main/modes.h", "namespace kv::main {", true},
  };
  for (const Case& c : cases) {
    const std::string name = namespace_named(c.line);
    ASSERT_FALSE(name.empty()) << c.line;
    EXPECT_EQ(namespace_fits(c.file, name), c.ok) << c.file << ": " << c.line;
  }
  EXPECT_EQ(namespace_named("namespace fs = std::filesystem;"), "");
  EXPECT_EQ(namespace_named("}  // namespace kv::engine"), "");
  EXPECT_EQ(namespace_named("namespace {"), "");
}

// The walk itself, on a small tree with one planted include against the
// table and a folder the table does not know.
TEST(Layering, APlantedIncludeIsNamed) {
  const kv::test::TempDir dir;
  const fs::path root = dir.path() / "src";
  const auto write = [&](const std::string& file, const std::string& text) {
    fs::create_directories((root / file).parent_path());
    std::ofstream(root / file) << text;
  };
  write("platform/files.cpp", "#include \"platform/files.h\"\n#include <vector>\n");
  write("ui/pages/page.cpp",
        "#include \"ui/widgets/widgets.h\"\n  #include \"ui/app/app.h\"\nnamespace kv::engine {\n}\n");
  write("tools/extra.cpp", "int x;\n");
  const Findings found = check_tree(root);
  EXPECT_EQ(found.lines_seen, 4u);
  EXPECT_EQ(found.broken, (std::vector<std::string>{"tools/extra.cpp: folder not in the table",
                                                    "ui/pages/page.cpp:2 \"ui/app/app.h\"",
                                                    "ui/pages/page.cpp:3 namespace kv::engine"}))
      << listed(found.broken);
}

TEST(Layering, SourceTreeFollowsTheTable) {
  const fs::path src = fs::path(KV_SOURCE_DIR) / "src";
  ASSERT_TRUE(fs::is_directory(src)) << src;
  const Findings found = check_tree(src);
  // Every folder of the table holds sources: a folder renamed or gone takes
  // its row with it.
  for (const Layer& layer : layers()) {
    EXPECT_TRUE(std::find(found.folders.begin(), found.folders.end(), layer.folder) != found.folders.end())
        << "no sources in " << layer.folder;
  }
  EXPECT_GT(found.lines_seen, 1000u);
  EXPECT_TRUE(found.broken.empty()) << "includes against the layering:" << listed(found.broken);
}

}  // namespace
