// Wipe All and Reset Fonts against a sandbox that keeps adding files as
// fast as they are removed: each must end while the writer is still at it,
// saying the folder is still changing, instead of running as long as the
// writer does.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "sober/mods/overlay_assets.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace kv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Far longer than the removal's own bound: an unbounded removal would keep
// going until the writers stop.
constexpr auto kWriterRuns = 90s;

// Threads that keep (re)making `folder` and adding files to it until
// stopped or kWriterRuns has passed.
class Refiller {
 public:
  explicit Refiller(fs::path folder) : folder_(std::move(folder)) {
    for (int k = 0; k < 4; ++k) threads_.emplace_back([this, k] { run(k); });
  }
  ~Refiller() { stop(); }
  void stop() {
    stop_ = true;
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }
  [[nodiscard]] bool running() const { return !done_.load(); }
  [[nodiscard]] long added() const { return added_.load(); }

 private:
  void run(int k) {
    const auto until = std::chrono::steady_clock::now() + kWriterRuns;
    std::vector<fs::path> chain;
    for (fs::path p = folder_; !p.empty() && p != p.root_path(); p = p.parent_path()) chain.insert(chain.begin(), p);
    for (long i = 0; !stop_ && std::chrono::steady_clock::now() < until; ++i) {
      const std::string name = (folder_ / ("f" + std::to_string(k) + "_" + std::to_string(i))).string();
      int fd = ::open(name.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
      if (fd < 0 && errno == ENOENT) {
        // Removed: made again, and filled at once.
        for (const auto& dir : chain) ::mkdir(dir.c_str(), 0755);
        fd = ::open(name.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
      }
      if (fd >= 0) {
        ::close(fd);
        ++added_;
      }
    }
    done_ = true;
  }
  fs::path folder_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> done_{false};
  std::atomic<long> added_{0};
  std::vector<std::thread> threads_;
};

TEST(Refill, WipeAllAndResetFontsEndWhileTheSandboxKeepsAddingAndSaySo) {
  struct Case {
    const char* name;
    const char* folder;  // below asset_overlay
    std::function<std::expected<std::string, std::string>(const sober::SoberPaths&)> remove;
  };
  const Case cases[] = {
      {"Wipe All", "content/sounds", [](const sober::SoberPaths& p) { return sober::wipe_overlay(p); }},
      {"Reset Fonts", "content/fonts", [](const sober::SoberPaths& p) { return sober::reset_fonts(p); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir tmp;
    const auto paths = sober::SoberPaths::under(tmp / "home", tmp / "cfg");
    fs::create_directories(paths.asset_overlay / c.folder);
    Refiller writer(paths.asset_overlay / c.folder);

    const std::string folder = c.folder == std::string("content/fonts")
                                   ? (paths.asset_overlay / c.folder).string()
                                   : paths.asset_overlay.string();
    const std::string changing =
        "Stopped removing " + folder + ": it is still changing (entries keep appearing as they are removed)";
    // A removal that caught the folder empty for a moment (the writers
    // held off the processor on a loaded machine) has done its job; the
    // next one, once they are adding again, meets them again. Each must end
    // while the writers still run.
    std::vector<std::string> said;
    for (int attempt = 0; attempt < 20 && (said.empty() || said.back() != changing); ++attempt) {
      const long before = writer.added();
      // The writers adding again; a removal that starts without it still counts.
      (void)test::eventually([&] { return writer.added() >= before + 200; }, 20s, 1ms);
      const auto start = std::chrono::steady_clock::now();
      const auto result = c.remove(paths);
      const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      said.push_back(result ? "notice: " + *result : result.error());
      std::printf("[ measured ] %s against %ld added files: ended after %.1f s: %s\n", c.name, writer.added(), took,
                  said.back().c_str());
      ASSERT_TRUE(writer.running()) << c.name << " ran for " << took << " s, until the writer stopped";
    }
    writer.stop();
    EXPECT_EQ(said.back(), changing);
  }
}

TEST(Refill, AFolderThatStopsChangingIsRemovedWhole) {
  // The bound is on rounds and time, not on size: thousands of files in
  // nested folders go in one call.
  test::TempDir tmp;
  const auto paths = sober::SoberPaths::under(tmp / "home", tmp / "cfg");
  for (int d = 0; d < 5; ++d) {
    const fs::path dir = paths.asset_overlay / "content" / ("d" + std::to_string(d)) / "deeper";
    fs::create_directories(dir);
    for (int i = 0; i < 3000; ++i) test::write_text(dir / ("f" + std::to_string(i)), "x");
  }
  const auto result = sober::wipe_overlay(paths);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_FALSE(fs::exists(paths.asset_overlay));
}

}  // namespace
}  // namespace kv
