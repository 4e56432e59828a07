#include "sober/telemetry/telemetry_parsers.h"

#include <gtest/gtest.h>

#include <sstream>

#include "support/fixtures.h"
#include "support/temp_dir.h"

namespace kv::sober {
namespace {

namespace fs = std::filesystem;
using namespace kv::test;

TEST(ParsePlaceId, Table) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"joining placeid: 1234", std::nullopt},
      {"teleport place_id=13772394625 ok", "13772394625"},
      {"PlaceId=13772394625", "13772394625"},
      {"placeId:   15234596844,", "15234596844"},
      {"! Joining game 'abc' place 13772394625 at 10.0.0.1", "13772394625"},
      // The first marker gives too few digits; a later one wins.
      {"placeid=12 place_id=13772394625", "13772394625"},
      {"\"placeId\":13772394625", std::nullopt},  // JSON body: no marker matches
      {"nothing here 13772394625", std::nullopt},
  };
  for (const auto& [line, expected] : cases) EXPECT_EQ(parse_place_id(line), expected) << line;
}

TEST(ParseServerAddress, Table) {
  const std::vector<std::pair<std::string, std::optional<ServerAddress>>> cases = {
      {"Joining server 203.0.113.12:56789", ServerAddress{"203.0.113.12", 56789}},
      {"[FLog::Network] Connection accepted from 192.168.1.20:53640", std::nullopt},
      {"info: Roblox: 2026-05-07T22:47:14.738Z,4.738572,8b4206c0,7 [FLog::Network] UDMUX Address = 128.116.1.33, "
       "Port = 50549 | RCC Server Address = 10.208.14.163, Port = 50549",
       ServerAddress{"128.116.1.33", 50549}},
      {"info: Roblox: 2026-05-07T22:47:14.812Z,4.812004,8b4206c0,6 [FLog::Output] Connecting to UDMUX server "
       "128.116.13.33:62347, and RCC server 10.30.6.7:62347",
       ServerAddress{"128.116.13.33", 62347}},
      {"Public 8.8.8.8 mentioned on a line that is not about a server", std::nullopt},
      {"RakNet peer 172.20.1.1:5000 then 172.32.0.1:70000", ServerAddress{"172.32.0.1", std::nullopt}},
      {"server ip (1.2.3.4:abc) port=443", ServerAddress{"1.2.3.4", 443}},
      {"rcc 127.0.0.1:1 0.0.0.0:2 10.1.1.1:3 'udmux=5.6.7.8'", ServerAddress{"5.6.7.8", std::nullopt}},
      {"udmux 1.2.3.4.5:80", std::nullopt},
  };
  for (const auto& [line, expected] : cases) EXPECT_EQ(parse_server_address(line), expected) << line;
}

TEST(IsPublicIpv4, Table) {
  for (const char* ip : {"128.116.1.33", "172.15.255.255", "172.32.0.0", "192.169.0.1", "1.1.1.1"}) {
    EXPECT_TRUE(is_public_ipv4(ip)) << ip;
  }
  for (const char* ip : {"0.0.0.0", "127.0.0.1", "10.255.0.1", "172.16.0.1", "172.31.9.9", "192.168.0.1", "1.2.3",
                         "256.1.1.1", "a.b.c.d", ""}) {
    EXPECT_FALSE(is_public_ipv4(ip)) << ip;
  }
}

TEST(ParseRegion, Table) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"[FLog::Output] Server location: \"Frankfurt, DE\"", "Frankfurt, DE"},
      {"datacenter: 'us-east-1',", "us-east-1"},
      {"REGION:   Ashburn, VA  ", "Ashburn, VA"},
      {"region: \"\"", std::nullopt},
      {"region: " + std::string(41, 'x'), std::nullopt},
      {"region: " + std::string(40, 'x'), std::string(40, 'x')},
      // An empty first marker falls through to the next.
      {"region: Tokyo, server location:", "Tokyo, server location:"},
      {"no marker", std::nullopt},
  };
  for (const auto& [line, expected] : cases) EXPECT_EQ(parse_region(line), expected) << line;
}

TEST(ParseLatestLogFixture, LastFindingsOfTheRealLogWin) {
  std::istringstream in(fixture("sober/latest.log"));
  std::optional<std::string> place, region;
  std::optional<ServerAddress> server;
  for (std::string line; std::getline(in, line);) {
    if (auto p = parse_place_id(line)) place = p;
    if (auto s = parse_server_address(line)) server = s;
    if (auto r = parse_region(line)) region = r;
  }
  EXPECT_EQ(place, "13772394625");
  EXPECT_EQ(server, (ServerAddress{"128.116.13.33", 62347}));
  EXPECT_EQ(region, "Frankfurt, DE");
}

// Files as MangoHud writes them. Expected values are over the usable rows:
// the harmonic mean of fps and the mean frame time.
TEST(ParseMangohudCsv, FixturesOfEachLayout) {
  struct Case {
    const char* file;
    std::optional<FrameSample> expected;
  };
  const std::vector<Case> cases = {
      // 0.6.8: system info, header, frametime in µs; the first row after a
      // start is a bogus near-zero rate and the last row here is cut off.
      {"vkcube_0.6.8.csv", FrameSample{183.3823, 5.453091}},
      // Newer files open with "v1", the version and separator lines.
      {"v1_preamble.csv", FrameSample{191.8466, 5.2125}},
      // Older versions have no frametime column: 1000 / fps.
      {"no_frametime.csv", FrameSample{96.1333, 10.402219}},
      // The summary written beside each log is not a frame log.
      {"vkcube_0.6.8_summary.csv", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = parse_mangohud_csv(fixture(std::string("mangohud/") + c.file));
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.file;
    if (!got) continue;
    EXPECT_NEAR(got->fps, c.expected->fps, 1e-3) << c.file;
    EXPECT_NEAR(got->frame_time_ms, c.expected->frame_time_ms, 1e-5) << c.file;
  }
}

TEST(ParseMangohudCsv, RowRulesAndColumnsByName) {
  const std::vector<std::pair<std::string, std::optional<FrameSample>>> cases = {
      {"", std::nullopt},
      {"os,cpu,gpu\nDebian,Ryzen,RTX\nfps,frametime,cpu_load\n", std::nullopt},
      // No header: nothing can be located.
      {"90,11111\n", std::nullopt},
      {"fps,frametime\r\n 90 , 11111 \r\n\r\n", FrameSample{90.0, 11.111}},
      // Columns are found by name, wherever they stand.
      {"fps,cpu_load,elapsed,frametime\n50,3,1000,20000\n", FrameSample{50.0, 20.0}},
      // Rates outside 1..2000 or not numbers are not frames.
      {"fps,frametime\n5000,200\n0.5,2000000\nnan,4000\nabc,1\n", std::nullopt},
      // A frame time of 0 or of 500 ms and more gives way to 1000 / fps.
      {"fps,frametime\n100,0\n", FrameSample{100.0, 10.0}},
      {"fps,frametime\n100,600000\n", FrameSample{100.0, 10.0}},
      // A row shorter than the header was cut off while being written.
      {"fps,frametime,elapsed\n100,10000,5\n50,20", FrameSample{100.0, 10.0}},
      // 100 and 50 fps: two frames in 30 ms, 66.7 frames a second.
      {"fps,frametime\n100,10000\n50,20000\n", FrameSample{2.0 / (1.0 / 100 + 1.0 / 50), 15.0}},
  };
  for (const auto& [text, expected] : cases) {
    const auto got = parse_mangohud_csv(text);
    ASSERT_EQ(got.has_value(), expected.has_value()) << text;
    if (!got) continue;
    EXPECT_NEAR(got->fps, expected->fps, 1e-9) << text;
    EXPECT_NEAR(got->frame_time_ms, expected->frame_time_ms, 1e-9) << text;
  }
}

TEST(ParsePingTime, Table) {
  EXPECT_EQ(parse_ping_time("64 bytes from 1.1.1.1: icmp_seq=1 ttl=57 time=12.3 ms\n"), 12.3);
  EXPECT_EQ(parse_ping_time("time=7 ms"), 7.0);
  EXPECT_EQ(parse_ping_time("time=ms"), std::nullopt);
  EXPECT_EQ(parse_ping_time("1 packets transmitted, 0 received"), std::nullopt);
}

TEST(PingStats, MeanP95JitterAndVerdict) {
  const std::vector<double> a{40, 42, 100};
  const PingStats s = ping_stats(a);
  EXPECT_NEAR(s.mean_ms, 60.6667, 1e-3);
  EXPECT_NEAR(s.jitter_p95_ms, 39.3333, 1e-3);
  EXPECT_TRUE(s.high_latency);

  const std::vector<double> one{20};
  const PingStats o = ping_stats(one);
  EXPECT_DOUBLE_EQ(o.mean_ms, 20);
  EXPECT_DOUBLE_EQ(o.jitter_p95_ms, 0);
  EXPECT_FALSE(o.high_latency);

  // 20 samples: index min(19, 19) is the largest deviation.
  std::vector<double> twenty(19, 30.0);
  twenty.push_back(70.0);
  const PingStats t = ping_stats(twenty);
  EXPECT_NEAR(t.mean_ms, 32.0, 1e-9);
  EXPECT_NEAR(t.jitter_p95_ms, 38.0, 1e-9);
  EXPECT_TRUE(t.high_latency) << "jitter above 15";

  const std::vector<double> slow{66, 66};
  EXPECT_TRUE(ping_stats(slow).high_latency) << "mean above 65";
}

}  // namespace
}  // namespace kv::sober
