#include "platform/owned_thread.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>

#include "support/eventually.h"
#include "support/threads.h"

namespace kv::platform {
namespace {

using namespace std::chrono_literals;

std::string this_thread_name() {
  char name[32] = {};
  (void)::pthread_getname_np(::pthread_self(), name, sizeof name);
  return name;
}

using kv::test::thread_count;

TEST(OwnedThread, TheBodyRunsUnderItsNameCutToWhatTheKernelKeeps) {
  struct Case {
    std::string given;
    std::string shown;
  };
  for (const Case& c : {Case{"kv-focus-watch", "kv-focus-watch"}, Case{"kv-sober-telemetry", "kv-sober-teleme"}}) {
    std::promise<std::string> seen;
    auto t = OwnedThread::start(c.given, [&] { seen.set_value(this_thread_name()); });
    ASSERT_TRUE(t) << t.error();
    EXPECT_EQ(seen.get_future().get(), c.shown);
  }
}

TEST(OwnedThread, DroppingItWakesABodyWaitingInPollAndJoinsIt) {
  const std::size_t before = thread_count();
  std::atomic<bool> returned{false};
  std::promise<void> waiting;
  {
    auto t = OwnedThread::start("kv-test-poll", [&](const ThreadStop& stop) {
      waiting.set_value();
      pollfd p{stop.fd(), POLLIN, 0};
      while (::poll(&p, 1, -1) <= 0) {
      }
      EXPECT_TRUE(stop.requested()) << "the descriptor turns readable only with the flag set";
      returned = true;
    });
    ASSERT_TRUE(t) << t.error();
    waiting.get_future().wait();
    EXPECT_TRUE(t->running());
    EXPECT_FALSE(t->stop_requested());
    EXPECT_EQ(thread_count(), before + 1);
  }
  EXPECT_TRUE(returned) << "the handle went before its body had returned";
  EXPECT_EQ(thread_count(), before);
}

TEST(OwnedThread, TheOwnersWakeEndsABodyWaitingOnAConditionVariable) {
  std::mutex mutex;
  std::condition_variable cv;
  bool woken = false;
  std::atomic<bool> returned{false};
  auto t = OwnedThread::start(
      "kv-test-cv",
      [&] {
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return woken; });
        returned = true;
      },
      [&] {
        {
          std::lock_guard lock(mutex);
          woken = true;
        }
        cv.notify_all();
      });
  ASSERT_TRUE(t) << t.error();
  t->stop();
  EXPECT_TRUE(returned);
  EXPECT_FALSE(t->running());
  t->stop();  // a second stop is harmless
}

TEST(OwnedThread, WaitForEndsAtTheStopAndOtherwiseAtItsLimit) {
  std::promise<bool> first;
  std::promise<bool> second;
  std::promise<void> first_done;
  auto t = OwnedThread::start("kv-test-wait", [&](const ThreadStop& stop) {
    first.set_value(stop.wait_for(5ms));
    first_done.set_value();
    second.set_value(stop.wait_for(10min));
    EXPECT_TRUE(stop.wait_for(10min)) << "the stop stays readable";
  });
  ASSERT_TRUE(t) << t.error();
  EXPECT_FALSE(first.get_future().get()) << "no stop was asked for yet";
  first_done.get_future().wait();
  const auto start = std::chrono::steady_clock::now();
  t->stop();
  EXPECT_TRUE(second.get_future().get());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
}

TEST(OwnedThread, AssigningStopsAndJoinsTheThreadHeldBefore) {
  std::atomic<int> ended{0};
  auto body = [&](const ThreadStop& stop) {
    (void)stop.wait_for(10min);
    ++ended;
  };
  auto a = OwnedThread::start("kv-test-a", body);
  auto b = OwnedThread::start("kv-test-b", body);
  ASSERT_TRUE(a && b);
  *a = std::move(*b);
  EXPECT_EQ(ended.load(), 1);
  EXPECT_TRUE(a->running());
  a->stop();
  EXPECT_EQ(ended.load(), 2);
}

TEST(ThreadSet, JoinsTheFinishedAtEachAddAndStopsTheRestWhenDropped) {
  std::atomic<int> ended{0};
  {
    ThreadSet set;
    auto quick = OwnedThread::start("kv-test-quick", [&] { ++ended; });
    ASSERT_TRUE(quick) << quick.error();
    set.add(std::move(*quick));
    ASSERT_TRUE(kv::test::eventually([&] { return set.unfinished() == 0; }));
    auto waits = OwnedThread::start("kv-test-waits", [&](const ThreadStop& stop) {
      (void)stop.wait_for(10min);
      ++ended;
    });
    ASSERT_TRUE(waits) << waits.error();
    set.add(std::move(*waits));
    EXPECT_EQ(set.unfinished(), 1u);
    EXPECT_EQ(ended.load(), 1);
  }
  EXPECT_EQ(ended.load(), 2) << "the set went before the thread it held had ended";
}

TEST(OwnedThread, ASpawnFailureIsTheSystemsReasonAndRunsNothing) {
  std::atomic<bool> ran{false};
  const std::size_t before = thread_count();
  {
    const OwnedThread::RefuseForTest refuse;
    auto t = OwnedThread::start("kv-test-none", [&] { ran = true; });
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error(), "Resource temporarily unavailable");
  }
  EXPECT_FALSE(ran);
  EXPECT_EQ(thread_count(), before);
  auto t = OwnedThread::start("kv-test-again", [&] { ran = true; });
  ASSERT_TRUE(t) << t.error();
  t->join();
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace kv::platform
