#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <regex>
#include <string>

#include "engine/linux_input/test_support.h"
#include "engine/runtime/probe.h"
#include "platform/process.h"

namespace kv::engine {
namespace {

using namespace std::chrono_literals;
using platform::UniqueFd;

std::string path_of(int fd) {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec).string();
}

TEST(Probe, CountsOnlyPresses) {
  test::RawEvent events[] = {
      {0, 0, 1, 33, 1},  {0, 0, 0, 0, 0}, {0, 0, 1, 33, 2},  // repeat
      {0, 0, 1, 33, 0},                                      // release
      {0, 0, 1, 272, 1}, {0, 0, 2, 0, 1},                    // EV_REL value 1 is not a key
  };
  const auto* bytes = reinterpret_cast<const unsigned char*>(events);
  EXPECT_EQ(count_rising_edges(bytes, sizeof events), 2u);
  EXPECT_EQ(count_rising_edges(bytes, sizeof events - 1), 2u);  // a partial last record is not read
  EXPECT_EQ(count_rising_edges(bytes, 23), 0u);
}

TEST(Probe, AttachesOnlyOwnDevicesAndReportsRate) {
  test::TempDir root;
  ASSERT_EQ(::mkfifo((root / "event0").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((root / "event3").c_str(), 0600), 0);
  // Held open for writing so the queued records wait for the probe.
  UniqueFd own(::open((root / "event3").c_str(), O_RDWR | O_CLOEXEC));
  UniqueFd other(::open((root / "event0").c_str(), O_RDWR | O_CLOEXEC));
  for (int i = 0; i < 5; ++i) {
    test::write_event(own.get(), 1, 33, 1);
    test::write_event(own.get(), 0, 0, 0);
    test::write_event(own.get(), 1, 33, 2);
    test::write_event(own.get(), 1, 33, 0);
    test::write_event(other.get(), 1, 30, 1);
  }

  char* text = nullptr;
  std::size_t size = 0;
  std::FILE* out = ::open_memstream(&text, &size);
  ProbeOptions options;
  options.input_root = root.path();
  options.out = out;
  options.device_name = [](int fd) {
    return path_of(fd).ends_with("event3") ? std::string("Korvanteth-Virtual-Keyboard") : std::string("AT keyboard");
  };
  const auto start = std::chrono::steady_clock::now();
  auto r = run_probe(1.5, options);
  const auto took = std::chrono::steady_clock::now() - start;
  std::fclose(out);
  const std::string printed(text, size);
  std::free(text);

  ASSERT_TRUE(r);
  EXPECT_GE(took, 1400ms);
  EXPECT_LT(took, 3s);
  const std::string attach = "[probe] attached to " + (root / "event3").string() + " (Korvanteth-Virtual-Keyboard)\n";
  ASSERT_TRUE(printed.starts_with(attach)) << printed;
  std::smatch m;
  const std::string rest = printed.substr(attach.size());
  ASSERT_TRUE(std::regex_match(rest, m, std::regex(R"(\[probe\] delivered (\d+\.\d) rising edges/s\n)"))) << rest;
  const double rate = std::stod(m[1]);
  EXPECT_GT(rate, 3.5);  // 5 presses over a little more than one second
  EXPECT_LE(rate, 5.0);
}

TEST(Probe, NoOwnDeviceIsAnError) {
  test::TempDir root;
  auto r = run_probe(0.1, ProbeOptions{root.path(), {}, stdout});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "No Korvanteth virtual input devices found in /dev/input/event*.");
}

// ---- the modes as processes ----------------------------------------------------

platform::RunOptions isolated(const test::TempDir& dir) {
  platform::RunOptions o;
  o.capture_stdout = true;
  o.capture_stderr = true;
  o.timeout = 30s;
  o.env = {{"XDG_CONFIG_HOME", (dir / "cfg").string()},
           {"HOME", dir.path().string()},
           {"XDG_RUNTIME_DIR", dir.path().string()}};
  return o;
}

TEST(Modes, ProbeWithoutDevicesExitsOne) {
  if (std::filesystem::exists("/dev/input")) GTEST_SKIP() << "this machine has input devices";
  test::TempDir dir;
  auto r = platform::run_process({KV_BINARY, "--probe", "--duration", "0.2"}, isolated(dir));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status.code, 1);
  EXPECT_EQ(r->out, "");
  EXPECT_EQ(r->err, "[probe] No Korvanteth virtual input devices found in /dev/input/event*.\n");
}

TEST(Modes, CliFailedStartPrintsErrorAndExitsOne) {
  if (std::filesystem::exists("/dev/korvanteth")) GTEST_SKIP() << "this machine has the kernel module";
  test::TempDir dir;
  auto r = platform::run_process({KV_BINARY, "--cli", "--backend", "kmod"}, isolated(dir));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status.code, 1);
  EXPECT_EQ(r->out, "");
  EXPECT_EQ(r->err, "[error] Cannot open /dev/korvanteth (No such file or directory)\n");
}

TEST(Modes, CliWithoutAnyDeviceExitsOne) {
  if (std::filesystem::exists("/dev/uinput")) GTEST_SKIP() << "this machine has /dev/uinput";
  test::TempDir dir;
  auto r = platform::run_process({KV_BINARY, "--cli", "--backend", "native"}, isolated(dir));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status.code, 1);
  EXPECT_TRUE(r->err.starts_with("[error] Cannot open /dev/uinput (")) << r->err;
}

}  // namespace
}  // namespace kv::engine
