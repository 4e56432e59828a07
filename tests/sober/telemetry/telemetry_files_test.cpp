// What the telemetry reads of large frame logs, over small temporary trees.

#include "sober/telemetry/telemetry_files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "sober/telemetry/telemetry_parsers.h"
#include "support/temp_dir.h"

namespace kv::sober {
namespace {

namespace fs = std::filesystem;
using namespace kv::test;

std::string repeat(const std::string& row, std::size_t n) {
  std::string out;
  out.reserve(row.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += row;
  return out;
}

class FrameLogRead : public ::testing::Test {
 protected:
  TempDir tmp;
  std::optional<FrameSample> rate_of(const std::string& text) {
    write_text(tmp / "sober.csv", text);
    auto folder = platform::ContainedDir::open(tmp.path());
    EXPECT_TRUE(folder);
    const auto read = read_frame_log(*folder, "sober.csv");
    if (!read) return std::nullopt;
    EXPECT_LE(read->size(), kFrameLogHead + kFrameLogTail);
    return parse_mangohud_csv(*read);
  }
};

// A log larger than head and tail together: the rate is that of its last
// rows alone, and a tail that starts inside a row never counts the row's
// remains ("50,6667,1" of "150,6667,1") as a frame.
TEST_F(FrameLogRead, ALargeLogGivesTheRateOfItsLastRows) {
  const std::string early = "110,9091,1\n";
  const std::string late = "150,6667,1\n";
  const std::string body = "fps,frametime,elapsed\n" + repeat(early, 20000) + repeat(late, 30000);
  ASSERT_GT(body.size(), kFrameLogHead + kFrameLogTail);
  // The last row is padded so that the tail starts at the second byte of a row.
  std::string text;
  const auto tail_starts_inside_a_row = [&] {
    return text.compare(text.size() - kFrameLogTail - 2, 3, "\n15") == 0;
  };
  for (std::size_t pad = 0; pad < late.size(); ++pad) {
    text = "os,cpu\n" + body + "150,6667,1" + std::string(pad, ' ') + "\n";
    if (tail_starts_inside_a_row()) break;
  }
  ASSERT_TRUE(tail_starts_inside_a_row());
  const auto sample = rate_of(text);
  ASSERT_TRUE(sample);
  // One cut row at 50 fps among the 24000 read would move the rate by about 0.01.
  EXPECT_NEAR(sample->fps, 150.0, 1e-6);
  EXPECT_NEAR(sample->frame_time_ms, 6.667, 1e-6);
}

TEST_F(FrameLogRead, ALargeLogWithoutAHeaderAtItsHeadGivesNothing) {
  const std::string rows = repeat("150,6667,1\n", 30000);
  EXPECT_FALSE(rate_of("os,cpu\n" + std::string(kFrameLogHead, 'x') + "\nfps,frametime,elapsed\n" + rows));
  // The same rows after a header at the head do count.
  EXPECT_TRUE(rate_of("os,cpu\nfps,frametime,elapsed\n" + rows));
}

}  // namespace
}  // namespace kv::sober
