#include "diagnostics/kmod_job.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <future>

#include "diagnostics/support.h"
#include "platform/process.h"

namespace kv::diag {
namespace {

using testing::ScopedEnv;
using testing::TempTree;
using testing::eventually;
using testing::read_text;

constexpr const char* kDidNotComplete =
    "[kmod] Build/load did not complete. Check messages above or run `sudo bash kmod/install_kmod.sh $USER` in "
    "Konsole.";

// A PATH holding only fake pkexec / sudo / bash / rmmod that log how they
// were called to calls.log and then run the real work (the install script
// under /bin/sh).
class KmodJobTest : public ::testing::Test {
 protected:
  TempTree t;
  std::shared_ptr<KmodJob> job = std::make_shared<KmodJob>();
  std::optional<ScopedEnv> path;
  std::optional<ScopedEnv> user;

  void SetUp() override {
    t.dir("bin");
    path.emplace("PATH", t.path("bin").string());
    user.emplace("USER", "player");
  }
  void TearDown() override {
    // A job left running would outlive the fake tools.
    EXPECT_TRUE(eventually([&] { return !job->running.load(); }));
  }

  std::string log_cmd(const char* name) const {
    return "echo \"" + std::string(name) + " $*\" >> '" + t.path("calls.log").string() + "'\n";
  }
  void fake_pkexec() const { t.script("bin/pkexec", log_cmd("pkexec") + "exec \"$@\"\n"); }
  void fake_sudo() const { t.script("bin/sudo", log_cmd("sudo") + "[ \"$1\" = -n ] && shift\nexec \"$@\"\n"); }
  void fake_bash() const { t.script("bin/bash", log_cmd("bash") + "exec /bin/sh \"$@\"\n"); }
  void fake_rmmod(int status) const { t.script("bin/rmmod", log_cmd("rmmod") + "exit " + std::to_string(status) + "\n"); }

  KmodStatus with_script(const std::string& body) const {
    KmodStatus s;
    s.kernel_release = "6.9.3-zen1-1-zen";
    s.install_script = t.file("kmod/install_kmod.sh", body);
    return s;
  }
  std::string calls() const { return read_text(t.path("calls.log")); }
  void wait_done() const { ASSERT_TRUE(eventually([&] { return !job->running.load(); })); }
};

TEST_F(KmodJobTest, WithoutScriptFailsAtOnce) {
  fake_pkexec();
  start_build_job(job, KmodStatus{.kernel_release = "6.1.0"});
  EXPECT_FALSE(job->running.load());
  EXPECT_EQ(job->result(), KmodJob::kFailed);
  EXPECT_EQ(job->log_lines(),
            std::vector<std::string>{"[error] Could not locate kmod/install_kmod.sh next to the korvanteth binary."});
  EXPECT_EQ(calls(), "");
}

TEST_F(KmodJobTest, BuildRunsScriptUnderPkexecAndStreamsBothStreams) {
  fake_pkexec();
  fake_bash();
  const KmodStatus s = with_script("echo \"building for $1 ($# args)\"\necho 'dkms: warning' >&2\necho 'loaded'\n");
  job->append_log("stale line from an earlier job");
  start_build_job(job, s);
  wait_done();
  EXPECT_EQ(job->result(), KmodJob::kSucceeded);
  const auto log = job->log_lines();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.front(), "[kmod] Launching KDE Polkit (pkexec) to build & load korvanteth v2 for 6.9.3-zen1-1-zen...");
  EXPECT_EQ(log.size(), 4u);
  for (const char* line : {"building for player (1 args)", "dkms: warning", "loaded"}) {
    EXPECT_NE(std::find(log.begin(), log.end(), line), log.end()) << line;
  }
  const std::string script = s.install_script->string();
  EXPECT_EQ(calls(), "pkexec bash " + script + " player\nbash " + script + " player\n");
}

TEST_F(KmodJobTest, TwoQuickStartsRunOneJob) {
  fake_pkexec();
  fake_bash();
  const KmodStatus s = with_script("/bin/sleep 0.3\necho done\n");
  start_build_job(job, s);
  start_build_job(job, s);  // while the first runs: ignored, log kept
  wait_done();
  const auto log = job->log_lines();
  EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const std::string& l) { return l.starts_with("[kmod] Launching"); }),
            1);
  EXPECT_EQ(log.back(), "done");
  EXPECT_EQ(job->result(), KmodJob::kSucceeded);
  EXPECT_EQ(calls(), "pkexec bash " + s.install_script->string() + " player\nbash " + s.install_script->string() +
                         " player\n");
}

TEST_F(KmodJobTest, LongOutputKeepsTheLast120Lines) {
  fake_pkexec();
  fake_bash();
  start_build_job(job, with_script("i=1\nwhile [ $i -le 150 ]; do echo \"line $i\"; i=$((i+1)); done\n"));
  wait_done();
  const auto log = job->log_lines();
  ASSERT_EQ(log.size(), 120u);
  EXPECT_EQ(log.front(), "line 31");
  EXPECT_EQ(log.back(), "line 150");
  EXPECT_EQ(job->result(), KmodJob::kSucceeded);
}

TEST_F(KmodJobTest, InvalidUtf8LineDoesNotStopTheReader) {
  // After the bad line the script writes far more than a pipe holds: a reader
  // that gave up would leave it blocked or killed by SIGPIPE.
  fake_pkexec();
  fake_bash();
  const std::string filler(1000, 'x');
  start_build_job(job, with_script("printf 'cc: bad \\377 byte\\n'\n"
                                   "i=0\nwhile [ $i -lt 100 ]; do echo " +
                                   filler + "; echo " + filler + " >&2; i=$((i+1)); done\necho finished\n"));
  wait_done();
  EXPECT_EQ(job->result(), KmodJob::kSucceeded);
  const auto log = job->log_lines();
  EXPECT_EQ(log.size(), 120u);
  EXPECT_EQ(std::count(log.begin(), log.end(), "finished"), 1);
  EXPECT_EQ(std::count(log.begin(), log.end(), filler), 119);

  // The replaced line itself, in a run short enough to keep it.
  start_build_job(job, with_script("printf 'cc: bad \\377 byte\\n'\necho after\n"));
  wait_done();
  EXPECT_EQ(job->result(), KmodJob::kSucceeded);
  const auto short_log = job->log_lines();
  ASSERT_EQ(short_log.size(), 3u);
  EXPECT_EQ(short_log[1], "cc: bad \xEF\xBF\xBD byte");
  EXPECT_EQ(short_log[2], "after");
}

TEST_F(KmodJobTest, WithoutPkexecRunsSudoNonInteractive) {
  fake_sudo();
  fake_bash();
  const KmodStatus s = with_script("echo ok\n");
  start_build_job(job, s);
  wait_done();
  EXPECT_EQ(job->result(), KmodJob::kSucceeded);
  EXPECT_EQ(calls(), "sudo -n bash " + s.install_script->string() + " player\nbash " + s.install_script->string() +
                         " player\n");
}

TEST_F(KmodJobTest, NeitherPkexecNorSudoIsAFailedStart) {
  start_build_job(job, with_script("echo never\n"));
  wait_done();
  EXPECT_EQ(job->result(), KmodJob::kFailed);
  const auto log = job->log_lines();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_TRUE(log[1].starts_with("[error] Failed launching pkexec: ")) << log[1];
  EXPECT_GT(log[1].size(), std::string_view("[error] Failed launching pkexec: ").size());
  EXPECT_EQ(log[2], kDidNotComplete);
}

TEST_F(KmodJobTest, FailingScriptSetsFailureAndTheHint) {
  fake_pkexec();
  fake_bash();
  start_build_job(job, with_script("echo 'make: *** [korvanteth.ko] Error 2' >&2\nexit 3\n"));
  wait_done();
  EXPECT_EQ(job->result(), KmodJob::kFailed);
  const auto log = job->log_lines();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[1], "make: *** [korvanteth.ko] Error 2");
  EXPECT_EQ(log[2], kDidNotComplete);
}

TEST_F(KmodJobTest, UnsetUserPassesAnEmptyName) {
  user.reset();
  ScopedEnv no_user("USER", std::nullopt);
  fake_pkexec();
  fake_bash();
  start_build_job(job, with_script("echo \"args=$# user=[$1]\"\n"));
  wait_done();
  EXPECT_EQ(job->log_lines().back(), "args=1 user=[]");
}

TEST_F(KmodJobTest, UnloadReportsTheOutcomeWithoutClearingTheLog) {
  struct Case {
    bool pkexec;
    int rmmod_status;
    std::uint8_t result;
    const char* line;
  };
  const Case cases[] = {
      {true, 0, KmodJob::kSucceeded, "[kmod] Unloaded korvanteth kernel module."},
      {true, 1, KmodJob::kFailed, "[kmod] Failed to unload (module may not be loaded or auth cancelled)."},
      {false, 0, KmodJob::kFailed, "[kmod] Failed to unload (module may not be loaded or auth cancelled)."},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(t.path("bin/pkexec"));
    std::filesystem::remove(t.path("calls.log"));
    if (c.pkexec) fake_pkexec();
    fake_rmmod(c.rmmod_status);
    job->clear_log();
    job->append_log("earlier");
    start_unload_job(job);
    wait_done();
    EXPECT_EQ(job->result(), c.result);
    EXPECT_EQ(job->log_lines(),
              (std::vector<std::string>{"earlier", "[kmod] Requesting pkexec rmmod korvanteth...", c.line}));
    EXPECT_EQ(calls(), c.pkexec ? "pkexec rmmod korvanteth\nrmmod korvanteth\n" : "");
  }
}

// Names of this process's threads, read from /proc.
std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
    names.push_back(read_text(task.path() / "comm"));
  return names;
}

bool has_job_thread() {
  const auto names = thread_names();
  return std::any_of(names.begin(), names.end(), [](const std::string& n) { return n.starts_with("kv-kmod-job"); });
}

// Dropping a job while its pkexec still runs (waiting for a password that
// never comes) ends that child and the job thread, within a bound.
TEST_F(KmodJobTest, DroppingARunningJobEndsItsChildAndThread) {
  struct Case {
    const char* name;
    std::function<void(const std::shared_ptr<KmodJob>&)> start;
  };
  // The fake pkexec records its pid and then waits; "exec" keeps that pid
  // the child's own, so the test can see it end.
  t.script("bin/pkexec", "echo $$ > '" + t.path("pkexec.pid").string() + "'\necho waiting\nexec /bin/sleep 60\n");
  fake_bash();
  const KmodStatus s = with_script("echo unused\n");
  const Case cases[] = {
      {"build", [&](const std::shared_ptr<KmodJob>& j) { start_build_job(j, s); }},
      {"unload", [](const std::shared_ptr<KmodJob>& j) { start_unload_job(j); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(t.path("pkexec.pid"));
    auto doomed = std::make_shared<KmodJob>();
    c.start(doomed);
    ASSERT_TRUE(eventually([&] { return !read_text(t.path("pkexec.pid")).empty(); })) << "fake pkexec never ran";
    const pid_t pid = std::stoi(read_text(t.path("pkexec.pid")));
    ASSERT_TRUE(doomed->running.load());
    ASSERT_TRUE(has_job_thread());

    auto dropped = std::async(std::launch::async, [&doomed] { doomed.reset(); });
    ASSERT_EQ(dropped.wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "dropping the job hung while its child ran";
    EXPECT_FALSE(has_job_thread()) << "the job thread outlived its job";
    // Ended and reaped: no such process any more.
    EXPECT_EQ(::kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH) << "fake pkexec " << pid << " is still there";
  }
}

TEST_F(KmodJobTest, AFinishedJobCanBeFollowedByAnother) {
  fake_pkexec();
  fake_bash();
  fake_rmmod(0);
  start_build_job(job, with_script("echo built\n"));
  wait_done();
  EXPECT_EQ(job->result(), KmodJob::kSucceeded);
  start_unload_job(job);
  wait_done();
  EXPECT_EQ(job->log_lines().back(), "[kmod] Unloaded korvanteth kernel module.");
  EXPECT_EQ(job->result(), KmodJob::kSucceeded);
}

TEST(InstallCommand, ReadsAsShownAndQuotesThePathSafely) {
  EXPECT_EQ(install_command(KmodStatus{}), "sudo bash kmod/install_kmod.sh \"$USER\"");
  EXPECT_EQ(install_command(KmodStatus{.install_script = "/opt/korvanteth/kmod/install_kmod.sh"}),
            "sudo bash '/opt/korvanteth/kmod/install_kmod.sh' \"$USER\"");
  EXPECT_EQ(install_command(KmodStatus{.install_script = "/home/o'neil/kv/kmod/install_kmod.sh"}),
            "sudo bash '/home/o'\\''neil/kv/kmod/install_kmod.sh' \"$USER\"");
}

TEST(InstallCommand, QuotedPathIsOneUnchangedWordForTheShell) {
  const char* paths[] = {
      "/opt/korvanteth/kmod/install_kmod.sh", "/home/o'neil/kmod/install_kmod.sh", "/tmp/it's' ; rm -rf ~ ; '/x.sh",
      "/tmp/$(id)/`id`/\"q\"/a b/x.sh",        "/tmp/''/x.sh",
  };
  for (const char* p : paths) {
    const auto run = platform::run_process({"/bin/sh", "-c", "printf '%s|' " + shell_single_quote(p)},
                                           {.capture_stdout = true});
    ASSERT_TRUE(run.has_value());
    EXPECT_EQ(run->out, std::string(p) + "|") << p;
  }
}

}  // namespace
}  // namespace kv::diag
