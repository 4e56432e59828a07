// The worker's priority set-up against a stand-in RealtimeKit on a private
// bus. The calling thread drops CAP_SYS_NICE first (capabilities are per
// thread), so the system refuses SCHED_FIFO and nice -20 as it does for a
// desktop user; the stand-in, on a thread that keeps its capabilities, grants
// what it is told to the way the real service does.

#include "engine/runtime/realtime_kit.h"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/runtime/scheduling.h"
#include "keep_rttime.h"
#include "platform/files.h"
#include "platform/process.h"
#include "support/private_bus.h"
#include "support/temp_dir.h"

namespace kv::engine {
namespace {

namespace fs = std::filesystem;

using test::PrivateBus;

enum class Answer { grant, refuse, pretend };  // pretend: say yes, change nothing

struct KitScript {
  std::int32_t max_priority = 9;
  std::int32_t min_nice = -11;
  std::int64_t rttime_usec = 200'000;
  Answer realtime = Answer::grant;
  Answer high = Answer::grant;
  // Recorded:
  std::mutex mu;
  std::vector<std::string> calls;  // "realtime <tid> <prio>", "high <tid> <nice>"
  std::vector<rlim_t> rttime_at_call;
};

std::string fmt_call(bool realtime, std::uint64_t tid, std::int64_t value) {
  return std::string(realtime ? "realtime " : "high ") + std::to_string(tid) + " " + std::to_string(value);
}

int reply_by_script(sd_bus_message* m, KitScript& s, Answer answer, bool realtime, std::uint64_t tid,
                    std::int64_t value, sd_bus_error* error) {
  rlimit rl{};
  (void)getrlimit(RLIMIT_RTTIME, &rl);
  {
    std::lock_guard lock(s.mu);
    s.calls.push_back(fmt_call(realtime, tid, value));
    s.rttime_at_call.push_back(rl.rlim_max);
  }
  if (answer == Answer::refuse) return sd_bus_error_set(error, SD_BUS_ERROR_ACCESS_DENIED, "Operation not permitted");
  if (answer == Answer::grant) {
    int r = 0;
    if (realtime) {
      // The real service refuses a process that may run unbounded.
      if (rl.rlim_max == RLIM_INFINITY || rl.rlim_max > static_cast<rlim_t>(s.rttime_usec)) {
        return sd_bus_error_set(error, SD_BUS_ERROR_ACCESS_DENIED, "RLIMIT_RTTIME not set");
      }
      sched_param p{};
      p.sched_priority = static_cast<int>(value);
      r = sched_setscheduler(static_cast<pid_t>(tid), SCHED_FIFO | SCHED_RESET_ON_FORK, &p);
    } else {
      r = setpriority(PRIO_PROCESS, static_cast<id_t>(tid), static_cast<int>(value));
    }
    if (r != 0) return sd_bus_error_set_errno(error, errno);
  }
  return sd_bus_reply_method_return(m, "");
}

int make_realtime(sd_bus_message* m, void* userdata, sd_bus_error* error) {
  auto& s = *static_cast<KitScript*>(userdata);
  std::uint64_t tid = 0;
  std::uint32_t prio = 0;
  if (sd_bus_message_read(m, "tu", &tid, &prio) < 0) return -EINVAL;
  if (prio > static_cast<std::uint32_t>(s.max_priority)) {
    return sd_bus_error_set(error, SD_BUS_ERROR_ACCESS_DENIED, "priority too high");
  }
  return reply_by_script(m, s, s.realtime, true, tid, prio, error);
}

int make_high(sd_bus_message* m, void* userdata, sd_bus_error* error) {
  auto& s = *static_cast<KitScript*>(userdata);
  std::uint64_t tid = 0;
  std::int32_t nice = 0;
  if (sd_bus_message_read(m, "ti", &tid, &nice) < 0) return -EINVAL;
  if (nice < s.min_nice) return sd_bus_error_set(error, SD_BUS_ERROR_ACCESS_DENIED, "nice level too low");
  return reply_by_script(m, s, s.high, false, tid, nice, error);
}

int get_max_priority(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* userdata,
                     sd_bus_error*) {
  return sd_bus_message_append(reply, "i", static_cast<KitScript*>(userdata)->max_priority);
}
int get_min_nice(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* userdata, sd_bus_error*) {
  return sd_bus_message_append(reply, "i", static_cast<KitScript*>(userdata)->min_nice);
}
int get_rttime(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* userdata, sd_bus_error*) {
  return sd_bus_message_append(reply, "x", static_cast<KitScript*>(userdata)->rttime_usec);
}

const sd_bus_vtable kRealtimeKitVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("MaxRealtimePriority", "i", get_max_priority, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("MinNiceLevel", "i", get_min_nice, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("RTTimeUSecMax", "x", get_rttime, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_METHOD("MakeThreadRealtime", "tu", "", make_realtime, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("MakeThreadHighPriority", "ti", "", make_high, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

// Serves RealtimeKit1 on its own thread until dropped.
class StandInKit : public test::BusService {
 public:
  // The name constants are views of literals, so their data ends in a NUL.
  StandInKit(const std::string& address, KitScript& script)
      : BusService(address, kRealtimeKitName.data(), kRealtimeKitPath.data(), kRealtimeKitName.data(),
                   kRealtimeKitVtable, &script) {}
};

// What a set-up on a thread without CAP_SYS_NICE got, and how that thread
// ended up scheduled.
struct Observed {
  RealtimeSetup setup;
  pid_t tid = 0;
  int policy = -1;
  int kernel_policy = -1;  // sched_getscheduler, flags included
  int fifo_priority = 0;
  int nice = 0;
  bool dropped = false;
};

bool drop_sys_nice() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  data[0].effective &= ~(1u << CAP_SYS_NICE);
  return syscall(SYS_capset, &header, data) == 0;
}

Observed set_up_without_privilege(const RealtimeOptions& options) {
  Observed o;
  std::thread t([&] {
    o.tid = gettid();
    o.dropped = drop_sys_nice();
    if (!o.dropped) return;
    o.setup = realtime_setup(options);
    o.kernel_policy = sched_getscheduler(0);
    sched_param p{};
    (void)pthread_getschedparam(pthread_self(), &o.policy, &p);
    o.policy &= ~SCHED_RESET_ON_FORK;
    o.fifo_priority = p.sched_priority;
    errno = 0;
    o.nice = getpriority(PRIO_PROCESS, 0);
    // Leave as an ordinary thread (lowering needs no privilege).
    sched_param normal{};
    (void)pthread_setschedparam(pthread_self(), SCHED_OTHER, &normal);
  });
  t.join();
  return o;
}

using testing::KeepRtTime;

class RealtimeKitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!platform::find_on_path("dbus-daemon")) GTEST_SKIP() << "dbus-daemon is not installed";
    // The stand-in grants by setting the thread's scheduling itself.
    if (geteuid() != 0) GTEST_SKIP() << "the stand-in needs CAP_SYS_NICE to grant";
    bus_ = std::make_unique<PrivateBus>(dir_.path());
    ASSERT_FALSE(bus_->address().empty()) << "dbus-daemon gave no address";
  }
  RealtimeOptions options() const { return {true, bus_->address()}; }
  test::TempDir dir_;
  std::unique_ptr<PrivateBus> bus_;
  KitScript script_;
  KeepRtTime rttime_;
};

struct Case {
  const char* name;
  std::int32_t max_priority;
  Answer realtime;
  Answer high;
  PriorityPath path;
  std::vector<std::string> calls;  // with "T" for the thread id
};

TEST_F(RealtimeKitTest, AsksForRealTimeThenForHighPriorityAndReportsWhatItGot) {
  const std::vector<Case> cases = {
      {"granted", 9, Answer::grant, Answer::grant, PriorityPath::rtkit_fifo, {"realtime T 9"}},
      {"real-time refused", 9, Answer::refuse, Answer::grant, PriorityPath::rtkit_nice, {"realtime T 9", "high T -11"}},
      {"no real-time allowed", 0, Answer::grant, Answer::grant, PriorityPath::rtkit_nice, {"high T -11"}},
      {"both refused", 9, Answer::refuse, Answer::refuse, PriorityPath::normal, {"realtime T 9", "high T -11"}},
      // A yes that changed nothing is not taken at its word.
      {"answers without granting",
       9,
       Answer::pretend,
       Answer::pretend,
       PriorityPath::normal,
       {"realtime T 9", "high T -11"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KitScript script;
    script.max_priority = c.max_priority;
    script.realtime = c.realtime;
    script.high = c.high;
    StandInKit kit(bus_->address(), script);
    ASSERT_TRUE(kit.ready());

    const Observed o = set_up_without_privilege(options());
    ASSERT_TRUE(o.dropped) << "could not drop CAP_SYS_NICE";
    EXPECT_EQ(o.setup.priority.path, c.path)
        << describe_priority(o.setup.priority) << " / " << o.setup.realtime_kit_error;
    EXPECT_TRUE(o.setup.priority.rtkit_reached);
    std::vector<std::string> expected;
    for (std::string call : c.calls) expected.push_back(call.replace(call.find('T'), 1, std::to_string(o.tid)));
    std::lock_guard lock(script.mu);
    EXPECT_EQ(script.calls, expected);

    switch (c.path) {
      case PriorityPath::rtkit_fifo:
        EXPECT_EQ(o.policy, SCHED_FIFO);
        // What it starts is not real-time, whoever granted the priority.
        EXPECT_EQ(o.kernel_policy, SCHED_FIFO | SCHED_RESET_ON_FORK);
        EXPECT_EQ(o.fifo_priority, 9);
        EXPECT_EQ(o.setup.priority.value, 9);
        EXPECT_NE(o.setup.mask & kRtFifo, 0u);
        EXPECT_EQ(describe_priority(o.setup.priority), "SCHED_FIFO 9 granted by RealtimeKit");
        // Asked only once the process could no longer run unbounded.
        ASSERT_EQ(script.rttime_at_call.size(), 1u);
        EXPECT_LE(script.rttime_at_call[0], 200'000u);
        break;
      case PriorityPath::rtkit_nice:
        EXPECT_EQ(o.policy, SCHED_OTHER);
        EXPECT_EQ(o.nice, -11);
        EXPECT_EQ(o.setup.priority.value, -11);
        EXPECT_EQ(o.setup.mask & kRtFifo, 0u);
        EXPECT_NE(o.setup.mask & kRtNice, 0u);
        break;
      default:
        EXPECT_EQ(o.policy, SCHED_OTHER);
        EXPECT_EQ(o.nice, 0);
        EXPECT_EQ(o.setup.mask & (kRtFifo | kRtNice), 0u);
        EXPECT_FALSE(o.setup.realtime_kit_error.empty());
        EXPECT_EQ(describe_priority(o.setup.priority), "normal priority (refused by the system and by RealtimeKit)");
        break;
    }
  }
}

TEST_F(RealtimeKitTest, NoServiceOnTheBusIsReportedAsAbsent) {
  const Observed o = set_up_without_privilege(options());
  ASSERT_TRUE(o.dropped);
  EXPECT_EQ(o.setup.priority.path, PriorityPath::normal);
  EXPECT_FALSE(o.setup.priority.rtkit_reached);
  EXPECT_EQ(describe_priority(o.setup.priority),
            "normal priority (refused by the system; RealtimeKit not on the system bus)");
  EXPECT_EQ(o.policy, SCHED_OTHER);
}

TEST_F(RealtimeKitTest, UnreachableBusIsReportedAsAbsent) {
  const Observed o = set_up_without_privilege({true, "unix:path=" + (dir_.path() / "nothing-here").string()});
  ASSERT_TRUE(o.dropped);
  EXPECT_EQ(o.setup.priority.path, PriorityPath::normal);
  EXPECT_FALSE(o.setup.priority.rtkit_reached);
  EXPECT_NE(o.setup.realtime_kit_error.find("unreachable"), std::string::npos) << o.setup.realtime_kit_error;
}

TEST_F(RealtimeKitTest, NotAskedWhenTheSystemGrantsRealTime) {
  StandInKit kit(bus_->address(), script_);
  ASSERT_TRUE(kit.ready());
  RealtimeSetup setup;
  std::thread t([&] {
    setup = realtime_setup(options());
    sched_param normal{};
    (void)pthread_setschedparam(pthread_self(), SCHED_OTHER, &normal);
  });
  t.join();
  EXPECT_EQ(setup.priority.path, PriorityPath::own_fifo);
  EXPECT_EQ(describe_priority(setup.priority), "SCHED_FIFO 60 set by the program");
  std::lock_guard lock(script_.mu);
  EXPECT_TRUE(script_.calls.empty());
}

TEST_F(RealtimeKitTest, LimitsAreReadFromTheService) {
  script_.max_priority = 20;
  script_.min_nice = -15;
  script_.rttime_usec = 123'456;
  StandInKit kit(bus_->address(), script_);
  ASSERT_TRUE(kit.ready());
  auto client = RealtimeKit::connect(bus_->address());
  ASSERT_TRUE(client) << client.error();
  auto limits = client->limits();
  ASSERT_TRUE(limits) << limits.error();
  EXPECT_EQ(limits->max_realtime_priority, 20);
  EXPECT_EQ(limits->min_nice_level, -15);
  EXPECT_EQ(limits->rttime_usec_max, 123'456);
}

TEST(PriorityOutcome, SurvivesTheSharedWord) {
  const PriorityOutcome cases[] = {
      {PriorityPath::own_fifo, 60, false},     {PriorityPath::own_nice, -20, false},
      {PriorityPath::rtkit_fifo, 20, true},    {PriorityPath::rtkit_nice, -15, true},
      {PriorityPath::normal, 0, true},         {PriorityPath::normal, 0, false},
      {PriorityPath::not_requested, 0, false},
  };
  for (const PriorityOutcome& o : cases) {
    EXPECT_NE(encode_priority(o), 0u);
    EXPECT_EQ(decode_priority(encode_priority(o)), o);
  }
  EXPECT_EQ(decode_priority(0).path, PriorityPath::pending);
}

// In a child process: lowering the hard limit cannot be undone without
// CAP_SYS_RESOURCE, and the rest of the tests should not inherit it.
TEST(CapRtTime, LowersOnlyWhenAbove) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int step = 1;
    rlimit now{};
    if (getrlimit(RLIMIT_RTTIME, &now) != 0) _exit(step);
    ++step;
    // From whatever the process had (unlimited, normally) down to 200 ms.
    const bool above = now.rlim_max == RLIM_INFINITY || now.rlim_max > 200'000;
    if (!cap_rttime(200'000) || getrlimit(RLIMIT_RTTIME, &now) != 0) _exit(step);
    ++step;
    if (above && (now.rlim_cur != 200'000 || now.rlim_max != 200'000)) _exit(step);
    ++step;
    // Already below: left as it is.
    if (!cap_rttime(500'000) || getrlimit(RLIMIT_RTTIME, &now) != 0 || now.rlim_max > 200'000) _exit(step);
    ++step;
    if (cap_rttime(0)) _exit(step);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "failed at step " << WEXITSTATUS(status);
}

}  // namespace
}  // namespace kv::engine
