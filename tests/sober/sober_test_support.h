#pragma once

// Helpers shared by the Sober tests: temporary trees, environment overrides
// and fake outside programs that record how they were run.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace kv::sober::testing {

namespace fs = std::filesystem;

using kv::test::read_text;
using kv::test::ScopedEnv;
using kv::test::TempDir;
using kv::test::write_script;
using kv::test::write_text;

inline std::vector<std::string> read_lines_of(const fs::path& p) {
  std::vector<std::string> out;
  std::ifstream in(p);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// A fake program that appends its arguments (one per line) to
// `record_dir/<name>.argv`, its environment to `record_dir/<name>.env`, then
// runs `extra` and exits with `status`.
inline void write_recording_fake(const fs::path& bin_dir, const fs::path& record_dir, const std::string& name,
                                 int status = 0, const std::string& extra = "") {
  write_script(bin_dir, name,
               "printf '%s\\n' \"$@\" >> '" + (record_dir / (name + ".argv")).string() + "'\n" +
                   "/usr/bin/env > '" + (record_dir / (name + ".env")).string() + "'\n" + extra + "exit " +
                   std::to_string(status) + "\n");
}

// Polls `done` until it holds or the time runs out.
inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

inline std::string fixture(const std::string& name) {
  return read_text(fs::path(KV_FIXTURES_DIR) / "sober" / name);
}

}  // namespace kv::sober::testing
