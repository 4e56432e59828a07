#pragma once

// Small helpers for the diagnostics tests: a temporary folder tree, fake
// executables, and environment variables set for one test.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

// The tests spell options with designated initializers and leave the rest at
// their defaults on purpose; g++ 12 warns about every omitted member.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include "support/temp_dir.h"

namespace kv::diag::testing {

namespace fs = std::filesystem;

using kv::test::read_text;
using kv::test::ScopedEnv;

class TempTree {
 public:
  TempTree() {
    std::string tmpl = (fs::temp_directory_path() / "kv-diag-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = tmpl;
  }
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;
  ~TempTree() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  [[nodiscard]] const fs::path& root() const { return root_; }
  [[nodiscard]] fs::path path(std::string_view rel) const { return root_ / fs::path(rel); }

  // Writes `content` at `rel`, creating the folders on the way.
  fs::path file(std::string_view rel, std::string_view content = {}) const {
    const fs::path p = path(rel);
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) throw std::runtime_error("cannot write " + p.string());
    return p;
  }

  fs::path dir(std::string_view rel) const {
    const fs::path p = path(rel);
    fs::create_directories(p);
    return p;
  }

  // A /bin/sh script at `rel`, executable.
  fs::path script(std::string_view rel, std::string_view body) const {
    const fs::path p = file(rel, "#!/bin/sh\n" + std::string(body));
    fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
    return p;
  }

 private:
  fs::path root_;
};

// Polls `done` until it holds or a generous deadline passes.
template <typename Pred>
bool eventually(Pred done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

}  // namespace kv::diag::testing
