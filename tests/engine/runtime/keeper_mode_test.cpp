#include "engine/runtime/keeper_mode.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "engine/linux_input/keeper.h"
#include "engine/linux_input/keeper_fixture.h"
#include "platform/process.h"
#include "support/temp_dir.h"

namespace kv::engine {
namespace {

using namespace keeper_fixture;
using test::TempDir;

TEST(KeeperMode, WithoutUinputFailsWithItsText) {
  TempDir dir;
  auto r = run_keeper({.socket = dir / "k.sock", .uinput = dir / "no-uinput", .devices = {}, .session_bus = {}, .log = {}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "Cannot open /dev/uinput (No such file or directory). Add yourself to the 'input' group and install "
            "90-korvanteth-uinput.rules.");
  EXPECT_FALSE(std::filesystem::exists(dir / "k.sock"));
}

std::string another_keeper_line(const std::filesystem::path& socket) {
  return "[keeper] Another keeper already runs for this user (" + socket.string() + "); this one exits.\n";
}

TEST(KeeperMode, SecondKeeperProcessExitsZeroAndLeavesFirstServing) {
  TempDir dir;
  const auto sock = dir / "korvanteth-v3-keeper.sock";
  ServedKeeper keeper(sock, memfd("kb"), memfd("mouse"));
  platform::RunOptions options;
  options.capture_stderr = true;
  options.timeout = std::chrono::seconds(20);
  options.env = {{"XDG_RUNTIME_DIR", dir.path().string()}, {"XDG_CONFIG_HOME", (dir / "cfg").string()}};
  auto r = platform::run_process({KV_BINARY, "--keeper"}, options);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status.code, 0) << r->err;
  EXPECT_EQ(r->err, another_keeper_line(sock));
  auto held = query_keeper(sock);
  ASSERT_TRUE(held);
  EXPECT_TRUE(held->mouse);

  // A keeper that holds the lock but has not bound its socket yet (still
  // making its devices) is already running too.
  TempDir starting;
  auto lock = take_keeper_lock(starting / "korvanteth-v3-keeper.sock");
  ASSERT_TRUE(lock && *lock);
  options.env = {{"XDG_RUNTIME_DIR", starting.path().string()}, {"XDG_CONFIG_HOME", (dir / "cfg").string()}};
  r = platform::run_process({KV_BINARY, "--keeper"}, options);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status.code, 0) << r->err;
  EXPECT_EQ(r->err, another_keeper_line(starting / "korvanteth-v3-keeper.sock"));
  EXPECT_FALSE(std::filesystem::exists(starting / "korvanteth-v3-keeper.sock"));
}

// The user unit and a pre-bind start a keeper at the same moment: one serves,
// the other says so and ends; never two keepers each holding devices.
TEST(KeeperMode, TwoKeepersStartedAtOnceGiveOneKeeper) {
  TempDir dir;
  const auto sock = dir / "korvanteth-v3-keeper.sock";
  struct Run {
    std::atomic<bool> done{false};
    std::expected<KeeperExit, std::string> result;
  };
  struct Shared {
    std::atomic<int> made{0};
    std::atomic<int> ready{0};
  };
  auto shared = std::make_shared<Shared>();
  auto runs = std::array{std::make_shared<Run>(), std::make_shared<Run>()};
  for (auto& run : runs) {
    // Detached: a keeper orphaned by a lost race could never be told to quit.
    std::thread([run, shared, sock] {
      KeeperOptions o{.socket = sock, .uinput = {}, .devices = [shared]() -> std::expected<KeeperDevices, std::string> {
                        ++shared->made;
                        // Creating uinput devices takes a while; long enough
                        // for the other keeper to get past its own checks.
                        std::this_thread::sleep_for(std::chrono::milliseconds(200));
                        return KeeperDevices{memfd("kb"), memfd("mouse")};
                      },
                      .session_bus = {},
                      .log = {}};
      ++shared->ready;
      while (shared->ready.load() < 2) std::this_thread::yield();
      run->result = run_keeper(o);
      run->done = true;
    }).detach();
  }
  // The one that lost ends on its own; the other serves until Q.
  ASSERT_TRUE(eventually([&] { return runs[0]->done || runs[1]->done; })) << "neither keeper ended: two keepers run";
  const auto& loser = runs[0]->done ? runs[0] : runs[1];
  const auto& winner = runs[0]->done ? runs[1] : runs[0];
  ASSERT_TRUE(loser->result) << loser->result.error();
  EXPECT_EQ(loser->result->status, 0);
  EXPECT_EQ("[keeper] " + loser->result->note + "\n", another_keeper_line(sock));

  ASSERT_TRUE(eventually([&] { return query_keeper(sock).has_value(); })) << "the winner never served";
  EXPECT_FALSE(winner->done.load());
  EXPECT_TRUE(quit_keeper(sock));
  ASSERT_TRUE(eventually([&] { return winner->done.load(); })) << "the serving keeper did not quit";
  ASSERT_TRUE(winner->result) << winner->result.error();
  EXPECT_EQ(winner->result->status, 0);
  EXPECT_EQ(winner->result->note, "");
  EXPECT_EQ(shared->made.load(), 1) << "the keeper that lost made devices too";
}

TEST(KeeperMode, ProcessWithoutUinputPrintsKeeperLine) {
  if (std::filesystem::exists("/dev/uinput")) GTEST_SKIP() << "this machine has /dev/uinput";
  TempDir dir;
  platform::RunOptions options;
  options.capture_stderr = true;
  options.timeout = std::chrono::seconds(20);
  options.env = {{"XDG_RUNTIME_DIR", dir.path().string()}, {"XDG_CONFIG_HOME", (dir / "cfg").string()}};
  auto r = platform::run_process({KV_BINARY, "--keeper"}, options);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status.code, 1);
  EXPECT_TRUE(r->err.starts_with("[keeper] Cannot open /dev/uinput (")) << r->err;
  EXPECT_TRUE(r->err.ends_with("90-korvanteth-uinput.rules.\n")) << r->err;
}

}  // namespace
}  // namespace kv::engine
