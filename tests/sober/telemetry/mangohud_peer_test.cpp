// The rules for who may answer on MangoHud's control socket, over small
// temporary trees.

#include "sober/telemetry/mangohud_peer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "support/temp_dir.h"

namespace kv::sober {
namespace {

using namespace kv::test;

TEST(DescendsFrom, FollowsParentsUpToTheAncestorOnly) {
  TempDir tmp;
  const pid_t self = ::getpid();
  const auto process = [&](pid_t pid, const std::string& ppid) {
    write_text(tmp / std::to_string(pid) / "status", "Name:\tx\nPid:\t" + std::to_string(pid) + "\nPPid:\t" + ppid + "\n");
  };
  process(500, "400");
  process(400, std::to_string(self));
  process(600, "1");
  process(1, "0");
  process(700, "700");
  process(800, "801");  // 801 has no status
  process(900, "banana");
  const struct {
    pid_t pid;
    bool descends;
  } cases[] = {{self, true}, {400, true}, {500, true}, {600, false}, {1, false},
               {700, false}, {800, false}, {900, false}, {0, false}, {-1, false}};
  for (const auto& c : cases) EXPECT_EQ(descends_from(tmp.path(), c.pid, self), c.descends) << c.pid;
}

}  // namespace
}  // namespace kv::sober
