// A stand-in logind for the test virtual machine, where no logind runs: it
// owns org.freedesktop.login1 on the bus at ADDRESS, with one session whose
// state a scenario sets from standard input.
//
//   kvvm_logind ADDRESS
//       prints "ready" once the name is owned, then reads lines
//       "ACTIVE LOCKED" (each 0 or 1), announces each change and prints
//       "set ACTIVE LOCKED" after it, or "sleep 1" / "sleep 0", announces
//       PrepareForSleep(true / false) and prints "slept 1" / "slept 0";
//       ends at end of input.

#include <chrono>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "support/standin_logind.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: kvvm_logind ADDRESS\n");
    return 2;
  }
  kv::test::StandInLogind logind(argv[1]);
  if (!logind.ready()) {
    std::fprintf(stderr, "kvvm_logind: cannot serve org.freedesktop.login1 on %s\n", argv[1]);
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "sleep 1" || line == "sleep 0") {
      logind.prepare_for_sleep(line == "sleep 1");
      while (logind.script_.sleep_signal.load() >= 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      std::printf("slept %c\n", line.back());
      std::fflush(stdout);
      continue;
    }
    std::istringstream in(line);
    int active = -1;
    int locked = -1;
    if (!(in >> active >> locked) || (active != 0 && active != 1) || (locked != 0 && locked != 1)) {
      std::fprintf(stderr, "kvvm_logind: not \"ACTIVE LOCKED\": %s\n", line.c_str());
      return 2;
    }
    logind.set(active == 1, locked == 1);
    // Announced by the service thread; wait for it so that "set" means sent.
    while (logind.script_.announce.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::printf("set %d %d\n", active, locked);
    std::fflush(stdout);
  }
  return 0;
}
