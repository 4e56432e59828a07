#pragma once

// A virtual X server for tests that run real windows: Xvfb picks a free
// display itself (-displayfd) and reports its number on a pipe once it
// accepts clients.

#include <unistd.h>

#include <expected>
#include <string>

#include "platform/process.h"

namespace kv::test {

struct Xvfb {
  platform::ChildProcess process;
  std::string display;  // ":N"
};

// Starts Xvfb with one screen of `geometry` ("WIDTHxHEIGHTxDEPTH"), not
// listening on TCP; waits until it names its display. -noreset: by default
// the server resets when its last client leaves and drops a client that
// connected meanwhile, so a program starting while a test polls with xdotool
// sometimes failed to open the display (2-4 starts in 100 on a loaded
// machine).
inline std::expected<Xvfb, std::string> start_xvfb(const std::string& geometry) {
  platform::SpawnOptions options;
  options.in = platform::Stream::Null;
  options.out = platform::Stream::Pipe;
  options.err = platform::Stream::Null;
  auto child = platform::spawn_process(
      {"Xvfb", "-displayfd", "1", "-screen", "0", geometry, "-nolisten", "tcp", "-noreset"}, options);
  if (!child) return std::unexpected(child.error());
  std::string number;
  char c = 0;
  while (::read(child->stdout_fd.get(), &c, 1) == 1 && c != '\n') number += c;
  if (number.empty()) return std::unexpected(std::string("Xvfb did not report a display"));
  return Xvfb{std::move(*child), ":" + number};
}

}  // namespace kv::test
