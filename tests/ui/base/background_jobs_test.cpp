#include "ui/base/background_jobs.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "platform/process.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace kv::ui {
namespace {

using namespace std::chrono_literals;

// Collects until `n` finish steps ran or 5 s passed.
std::size_t collect_until(BackgroundJobs& jobs, std::size_t n) {
  std::size_t done = 0;
  (void)kv::test::eventually(
      [&] {
        done += jobs.collect();
        return done >= n;
      },
      5s, 1ms);
  return done;
}

TEST(BackgroundJobs, ResultsArriveOnTheCollectingThreadOnlyWhenCollected) {
  BackgroundJobs jobs;
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::thread::id worker_thread, finish_thread;
  int result = 0;
  ASSERT_TRUE(jobs.submit(JobKind::sober_action, [&, gate]() -> BackgroundJobs::Finish {
    worker_thread = std::this_thread::get_id();
    gate.wait();
    return [&] {
      finish_thread = std::this_thread::get_id();
      result = 42;
    };
  }));
  EXPECT_TRUE(jobs.busy(JobKind::sober_action));
  EXPECT_FALSE(jobs.busy(JobKind::keeper)) << "kinds are separate";
  EXPECT_FALSE(jobs.submit(JobKind::sober_action, [] { return BackgroundJobs::Finish{}; }))
      << "a second job of a running kind is refused";
  // Another kind runs meanwhile.
  ASSERT_TRUE(jobs.submit(JobKind::keeper, [&] { return BackgroundJobs::Finish([&] { result += 1; }); }));
  EXPECT_EQ(collect_until(jobs, 1), 1u);
  EXPECT_EQ(result, 1);
  EXPECT_TRUE(jobs.busy(JobKind::sober_action));

  release.set_value();
  // Ended but not collected: still busy, nothing applied yet.
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (worker_thread == std::thread::id() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(result, 1);
  EXPECT_TRUE(jobs.busy(JobKind::sober_action));
  EXPECT_EQ(collect_until(jobs, 1), 1u);
  EXPECT_EQ(result, 42);
  EXPECT_EQ(finish_thread, std::this_thread::get_id());
  EXPECT_NE(worker_thread, std::this_thread::get_id());
  EXPECT_FALSE(jobs.any_busy());
  EXPECT_TRUE(jobs.submit(JobKind::sober_action, [] { return BackgroundJobs::Finish{}; })) << "the kind is free again";
  EXPECT_EQ(collect_until(jobs, 1), 1u);
}

TEST(BackgroundJobs, AnEndingJobWakesTheLoopAndAThrowingJobFinishesEmpty) {
  BackgroundJobs jobs;
  std::atomic<int> wakes{0};
  jobs.set_wake([&] { ++wakes; });
  ASSERT_TRUE(jobs.submit(JobKind::benchmark, []() -> BackgroundJobs::Finish { throw std::runtime_error("boom"); }));
  EXPECT_EQ(collect_until(jobs, 1), 1u);
  EXPECT_EQ(wakes.load(), 1);
  EXPECT_FALSE(jobs.busy(JobKind::benchmark));
}

TEST(BackgroundJobs, ClosingDoesNotWaitForAJobThatNeverEnds) {
  auto gate = std::make_shared<std::promise<void>>();
  auto hang = gate->get_future().share();
  const auto start = std::chrono::steady_clock::now();
  {
    BackgroundJobs jobs;
    ASSERT_TRUE(jobs.submit(JobKind::file_picker, [hang] {
      hang.wait();
      return BackgroundJobs::Finish{};
    }));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  gate->set_value();  // lets the left-behind worker end before the test binary exits
}

// A job still running when the window closes is asked to stop: the outside
// program it waits for (a file picker, ffmpeg, flatpak) is killed instead of
// staying on after we have gone, and the job ends soon after.
TEST(BackgroundJobs, ClosingStopsTheOutsideProgramALeftJobWaitsFor) {
  const kv::test::TempDir tmp;
  const auto pid_file = tmp / "pid";
  auto ended = std::make_shared<std::atomic<bool>>(false);
  const auto start = std::chrono::steady_clock::now();
  {
    BackgroundJobs jobs;
    ASSERT_TRUE(jobs.submit(JobKind::file_picker, [ended, pid_file] {
      (void)platform::run_process({"sh", "-c", "echo $$ > '" + pid_file.string() + "'; exec sleep 30"});
      ended->store(true);
      return BackgroundJobs::Finish{};
    }));
    ASSERT_TRUE(kv::test::eventually([&] { return !kv::test::read_text(pid_file).empty(); }));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << "closing waited for the job";
  const pid_t pid = std::stoi(kv::test::read_text(pid_file));
  EXPECT_TRUE(kv::test::eventually([&] { return ended->load(); }, 10s)) << "the left job still waits for its program";
  EXPECT_TRUE(kv::test::eventually([&] { return ::kill(pid, 0) != 0; }, 10s)) << "the program outlived the window";
}

TEST(BackgroundJobs, BusyLabelMarksARunningControl) {
  EXPECT_EQ(busy_label("Re-Scan", false), "Re-Scan");
  EXPECT_EQ(busy_label("Re-Scan", true), "Re-Scan \u2026");
}

}  // namespace
}  // namespace kv::ui
