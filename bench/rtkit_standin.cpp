// A stand-in RealtimeKit for bench/cadence_users.sh: serves
// org.freedesktop.RealtimeKit1 on the bus at the given address with the real
// service's default limits (SCHED_FIFO up to 20, nice down to -15, 200 ms
// RLIMIT_RTTIME) and grants what it allows, checking, as the real service
// does, that the thread belongs to the caller and that the caller's
// RLIMIT_RTTIME is set. Must run with CAP_SYS_NICE (as root).
//
//   build/bench/bench_rtkit_standin <bus address>
//
// Runs until SIGTERM or SIGINT.

#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// These limits are both published as properties and enforced by the methods, so a client that asks
// for the published maximum passes the range check.
constexpr std::int32_t kMaxPriority = 20;
constexpr std::int32_t kMinNice = -15;
constexpr std::int64_t kRtTimeMax = 200'000;

// A signal handler may write this type; the loop in main polls it.
volatile std::sig_atomic_t g_stop = 0;
extern "C" void on_signal(int) {
  g_stop = 1;
}

// The caller's process id, and whether `tid` is one of its threads.
int caller_thread(sd_bus_message* m, std::uint64_t tid, pid_t& pid, sd_bus_error* error) {
  sd_bus_creds* creds = nullptr;
  // The process id comes from the bus, not from the message's arguments, so a caller cannot simply
  // name another process.
  if (sd_bus_query_sender_creds(m, SD_BUS_CREDS_PID, &creds) < 0 || sd_bus_creds_get_pid(creds, &pid) < 0) {
    sd_bus_creds_unref(creds);
    return sd_bus_error_set(error, SD_BUS_ERROR_ACCESS_DENIED, "caller unknown");
  }
  sd_bus_creds_unref(creds);
  std::error_code ec;
  // The error_code overload turns a failed lookup into "not a thread" instead of an exception
  // leaving a C callback.
  if (!std::filesystem::exists("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid), ec)) {
    return sd_bus_error_set(error, SD_BUS_ERROR_ACCESS_DENIED, "not a thread of the caller");
  }
  return 0;
}

// The hard RLIMIT_RTTIME of `pid` from /proc (prlimit on another user's
// process needs CAP_SYS_RESOURCE); -1 when unlimited or unreadable.
long long hard_rttime(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Max realtime timeout", 0) != 0) continue;
    // The label is 20 characters long. What follows is soft limit, hard limit and unit, so "200000
    // 200000 us" yields 200000.
    std::istringstream fields(line.substr(20));
    std::string soft, hard;
    fields >> soft >> hard;
    if (hard == "unlimited") return -1;
    try {
      return std::stoll(hard);
    } catch (...) {
      return -1;
    }
  }
  return -1;
}

// Every check comes before the scheduler call, so a refused request changes nothing. A negative
// return makes sd-bus send the error reply.
int make_realtime(sd_bus_message* m, void*, sd_bus_error* error) {
  std::uint64_t tid = 0;
  std::uint32_t prio = 0;
  if (sd_bus_message_read(m, "tu", &tid, &prio) < 0) return -EINVAL;
  pid_t pid = 0;
  if (const int r = caller_thread(m, tid, pid, error); r < 0) return r;
  // SCHED_FIFO priorities start at 1. The comparison is unsigned and precedes the cast to int, so
  // 4294967295 is refused here instead of turning into -1.
  if (prio == 0 || prio > static_cast<std::uint32_t>(kMaxPriority)) {
    return sd_bus_error_set(error, SD_BUS_ERROR_ACCESS_DENIED, "priority out of range");
  }
  const long long rttime = hard_rttime(pid);
  // A hard limit of 200000 passes and 200001 is refused; -1 covers both unlimited and unreadable.
  // The limit bounds how long a real-time thread can run without blocking.
  if (rttime < 0 || rttime > kRtTimeMax) {
    return sd_bus_error_set(error, SD_BUS_ERROR_ACCESS_DENIED, "RLIMIT_RTTIME not set");
  }
  sched_param p{};
  p.sched_priority = static_cast<int>(prio);
  // SCHED_RESET_ON_FORK keeps threads and processes created by this thread from inheriting the
  // real-time policy.
  if (sched_setscheduler(static_cast<pid_t>(tid), SCHED_FIFO | SCHED_RESET_ON_FORK, &p) != 0) {
    return sd_bus_error_set_errno(error, errno);
  }
  std::fprintf(stderr, "[rtkit stand-in] thread %llu of %d: SCHED_FIFO %u\n", static_cast<unsigned long long>(tid), pid,
               prio);
  return sd_bus_reply_method_return(m, "");
}

int make_high(sd_bus_message* m, void*, sd_bus_error* error) {
  std::uint64_t tid = 0;
  std::int32_t nice = 0;
  if (sd_bus_message_read(m, "ti", &tid, &nice) < 0) return -EINVAL;
  pid_t pid = 0;
  if (const int r = caller_thread(m, tid, pid, error); r < 0) return r;
  if (nice < kMinNice) return sd_bus_error_set(error, SD_BUS_ERROR_ACCESS_DENIED, "nice level out of range");
  // On Linux this call accepts a thread id and changes that thread alone, not its whole process.
  if (setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice) != 0) return sd_bus_error_set_errno(error, errno);
  std::fprintf(stderr, "[rtkit stand-in] thread %llu of %d: nice %d\n", static_cast<unsigned long long>(tid), pid,
               nice);
  return sd_bus_reply_method_return(m, "");
}

int get_i(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply, void*, sd_bus_error*) {
  // Any name other than the first gets kMinNice, so another "i" property would need its own case.
  return sd_bus_message_append(reply, "i", std::string(property) == "MaxRealtimePriority" ? kMaxPriority : kMinNice);
}
int get_x(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
  // "x" reads a 64-bit variadic argument, so the constant must keep its int64_t type.
  return sd_bus_message_append(reply, "x", kRtTimeMax);
}

// sd-bus keeps a pointer to this table, so it must outlive the bus. UNPRIVILEGED admits ordinary
// users, leaving refusals to the handlers' own checks.
const sd_bus_vtable kVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("MaxRealtimePriority", "i", get_i, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("MinNiceLevel", "i", get_i, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("RTTimeUSecMax", "x", get_x, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_METHOD("MakeThreadRealtime", "tu", "", make_realtime, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("MakeThreadHighPriority", "ti", "", make_high, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <bus address>\n", argv[0]);
    return 2;
  }
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);

  sd_bus* bus = nullptr;
  int r = sd_bus_new(&bus);
  // Each step runs only if the previous one succeeded, so r keeps the first error for the message
  // below.
  if (r >= 0) r = sd_bus_set_address(bus, argv[1]);
  if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
  if (r >= 0) r = sd_bus_start(bus);
  if (r >= 0) {
    r = sd_bus_add_object_vtable(bus, nullptr, "/org/freedesktop/RealtimeKit1", "org.freedesktop.RealtimeKit1", kVtable,
                                 nullptr);
  }
  // The object is registered before the name is claimed, so a client that sees the name finds the
  // methods. With flags 0, a name already owned is an error, not a place in the queue.
  if (r >= 0) r = sd_bus_request_name(bus, "org.freedesktop.RealtimeKit1", 0);
  if (r < 0) {
    std::fprintf(stderr, "[rtkit stand-in] cannot serve on %s: %s\n", argv[1], std::strerror(-r));
    if (bus != nullptr) sd_bus_unref(bus);
    return 1;
  }
  std::printf("ready\n");
  // Stdout is block-buffered when it is a pipe; without the flush a waiting script would not see
  // the line yet.
  std::fflush(stdout);
  while (g_stop == 0) {
    r = sd_bus_process(bus, nullptr);
    if (r < 0) break;
    // Handle everything pending before waiting. The wait is capped at 200 ms, so a signal landing
    // just before it still stops the loop soon.
    if (r > 0) continue;
    (void)sd_bus_wait(bus, 200'000);
  }
  sd_bus_flush_close_unref(bus);
  return 0;
}
