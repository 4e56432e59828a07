#include "platform/clock.h"

#include <cpuid.h>
#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace kv::platform {

namespace {

bool probe_rdtscp() noexcept {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  // __get_cpuid checks the highest extended leaf first and fails when 0x80000001 is absent.
  if (__get_cpuid(0x80000001u, &eax, &ebx, &ecx, &edx) == 0) return false;
  return (edx & (1u << 27)) != 0;
}

}  // namespace

std::uint64_t now_ns() noexcept {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ull + static_cast<std::uint64_t>(ts.tv_nsec);
}

bool has_rdtscp() noexcept {
  static const bool present = probe_rdtscp();
  return present;
}

std::uint64_t read_tsc() noexcept {
  std::uint32_t lo = 0, hi = 0;
  if (has_rdtscp()) {
    std::uint32_t aux = 0;
    asm volatile("rdtscp" : "=a"(lo), "=d"(hi), "=c"(aux));
  } else {
    // rdtscp would fault with an illegal instruction on these processors.
    asm volatile("rdtsc" : "=a"(lo), "=d"(hi));
  }
  return (static_cast<std::uint64_t>(hi) << 32) | lo;
}

void sleep_for(std::uint64_t duration_ns) noexcept {
  timespec request{};
  request.tv_sec = static_cast<time_t>(duration_ns / 1'000'000'000ull);
  request.tv_nsec = static_cast<long>(duration_ns % 1'000'000'000ull);
  timespec remain{};
  for (;;) {
    const int rc = clock_nanosleep(CLOCK_MONOTONIC, 0, &request, &remain);
    if (rc == 0) return;
    if (rc == EINTR) {
      request = remain;
      continue;
    }
    // Only a malformed request can get here; nothing sensible remains to do.
    std::fprintf(stderr, "clock_nanosleep failed (errno %d)\n", rc);
    std::abort();
  }
}

}  // namespace kv::platform
