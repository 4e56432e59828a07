// Run inside the test virtual machine behind a client that prints what it
// receives (wev, xev): copies standard input to OUT, each line led by the
// CLOCK_MONOTONIC time in microseconds at which it was read, so that a
// scenario can put the client's receipt beside the kernel's time stamps.
//
//   kvvm_stamp OUT        lines "<us> <line>"; OUT.ready once OUT is open

#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: kvvm_stamp OUT\n");
    return 2;
  }
  std::FILE* out = std::fopen(argv[1], "w");
  if (!out) {
    std::fprintf(stderr, "kvvm_stamp: cannot write %s: %s\n", argv[1], std::strerror(errno));
    return 1;
  }
  // Above the engine's worker (SCHED_FIFO 60), like the event recorder: the
  // receipt is read when the client wrote it, not when the engine lets go.
  sched_param param = {};
  param.sched_priority = 70;
  (void)::sched_setscheduler(0, SCHED_FIFO, &param);
  if (std::FILE* r = std::fopen((std::string(argv[1]) + ".ready").c_str(), "w")) std::fclose(r);
  std::string line;
  char buf[65536];
  for (;;) {
    ssize_t got = ::read(0, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    long long us = static_cast<long long>(now.tv_sec) * 1000000LL + now.tv_nsec / 1000;
    for (ssize_t i = 0; i < got; ++i) {
      if (buf[i] != '\n') {
        line.push_back(buf[i]);
        continue;
      }
      std::fprintf(out, "%lld %s\n", us, line.c_str());
      line.clear();
    }
    std::fflush(out);
  }
  if (!line.empty()) std::fprintf(out, "%lld %s\n", 0LL, line.c_str());
  std::fclose(out);
  return 0;
}
