#pragma once

// A virtual X server for tests that run real windows: Xvfb picks a free
// display itself (-displayfd) and reports its number on a pipe; the start
// returns once a client can connect to it.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <expected>
#include <string>
#include <thread>

#include "platform/files.h"
#include "platform/process.h"

namespace kv::test {

struct Xvfb {
  platform::ChildProcess process;
  std::string display;  // ":N"
};

// Starts Xvfb with one screen of `geometry` ("WIDTHxHEIGHTxDEPTH"), not
// listening on TCP; waits until it names its display and (where xdpyinfo is
// installed) until that display answers. -noreset: by default the server
// resets when its last client leaves and drops a client that connected
// meanwhile, so a program starting while a test polls with xdotool sometimes
// failed to open the display (2-4 starts in 100 on a loaded machine).
inline std::expected<Xvfb, std::string> start_xvfb(const std::string& geometry) {
  using namespace std::chrono_literals;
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
  Xvfb xvfb{std::move(*child), ":" + number};
  if (!platform::find_on_path("xdpyinfo")) return xvfb;
  platform::RunOptions probe;
  probe.env = {{"DISPLAY", xvfb.display}};
  probe.timeout = 5000ms;
  const auto until = std::chrono::steady_clock::now() + 30s;
  for (;;) {
    auto r = platform::run_process({"xdpyinfo"}, probe);
    if (r && r->status.success()) return xvfb;
    if (std::chrono::steady_clock::now() > until) {
      xvfb.process.signal(SIGTERM);
      (void)xvfb.process.wait(5000ms);
      return std::unexpected("Xvfb named " + xvfb.display + " but the display did not answer for 30 s");
    }
    std::this_thread::sleep_for(100ms);
  }
}

}  // namespace kv::test
