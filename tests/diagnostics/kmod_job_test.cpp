#include "diagnostics/kmod_job.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <future>
#include <sstream>

#include "support/eventually.h"
#include "support/fake_program.h"
#include "support/temp_dir.h"

// Options are spelled with designated initializers; the rest keep their
// defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include "platform/line_reader.h"
#include "platform/process.h"

namespace kv::diagnostics {
namespace {

using kv::test::read_text;
using kv::test::ScopedEnv;
using kv::test::TempDir;

// The jobs run outside programs in threads; a loaded machine gets a generous
// deadline.
constexpr auto kJobDeadline = std::chrono::seconds(20);
constexpr auto kPoll = std::chrono::milliseconds(5);

constexpr const char* kDidNotComplete =
    "[kmod] Build/load did not complete. Check messages above or run `sudo bash kmod/install_kmod.sh $USER` in "
    "a terminal.";

// The name of the account running the tests, as the job must find it.
std::string own_name() {
  const passwd* pw = ::getpwuid(::getuid());
  return pw ? pw->pw_name : std::to_string(::getuid());
}

// Fake pkexec / sudo / bash / rmmod in a folder of their own, named to the
// job by absolute path. They log how they were called to calls.log (pkexec
// also its environment to env.log) and then run the real work (the install
// script under /bin/sh). PATH holds other fakes that must never run.
class KmodJobTest : public ::testing::Test {
 protected:
  TempDir t;
  std::shared_ptr<KmodJob> job = std::make_shared<KmodJob>();
  std::optional<ScopedEnv> path;
  std::optional<ScopedEnv> user;
  RootTools tools;

  void SetUp() override {
    t.dir("bin");
    t.dir("sys");
    path.emplace("PATH", t.path("bin").string());
    user.emplace("USER", "player");
    tools.pkexec = t.path("sys/pkexec");
    tools.sudo = t.path("sys/sudo");
    tools.bash = t.path("sys/bash");
    tools.rmmod = t.path("sys/rmmod");
    tools.script_owner = ::geteuid();
    tools.checked_from = t.path();
    for (const char* name : {"pkexec", "sudo", "bash", "rmmod"})
      kv::test::write_script(t.path(std::string("bin/") + name),
                             "touch '" + t.path("path-lookup-ran").string() + "'\nexit 0\n");
  }
  void TearDown() override {
    // A job left running would outlive the fake tools.
    EXPECT_TRUE(kv::test::eventually([&] { return !job->running.load(); }, kJobDeadline, kPoll));
    TearDownPathCheck();
  }

  std::string log_cmd(const char* name) const {
    return "echo \"" + std::string(name) + " $*\" >> '" + t.path("calls.log").string() + "'\n";
  }
  void fake_pkexec() const {
    kv::test::write_script(t.path("sys/pkexec"),
                           log_cmd("pkexec") + "env > '" + t.path("env.log").string() + "'\nexec \"$@\"\n");
  }
  void fake_sudo() const {
    kv::test::write_script(t.path("sys/sudo"), log_cmd("sudo") + "[ \"$1\" = -n ] && shift\nexec \"$@\"\n");
  }
  void fake_bash() const { kv::test::write_script(t.path("sys/bash"), log_cmd("bash") + "exec /bin/sh \"$@\"\n"); }
  void fake_rmmod(int status) const {
    kv::test::write_script(t.path("sys/rmmod"), log_cmd("rmmod") + "exit " + std::to_string(status) + "\n");
  }
  std::string bash() const { return tools.bash.string(); }
  std::string rmmod() const { return tools.rmmod.string(); }

  KmodStatus with_script(const std::string& body) const {
    KmodStatus s;
    s.kernel_release = "6.9.3-zen1-1-zen";
    s.install_script = t.file("kmod/install_kmod.sh", body);
    return s;
  }
  std::string calls() const { return read_text(t.path("calls.log")); }
  void wait_done() const {
    ASSERT_TRUE(kv::test::eventually([&] { return !job->running.load(); }, kJobDeadline, kPoll));
  }
  void TearDownPathCheck() const {
    EXPECT_FALSE(std::filesystem::exists(t.path("path-lookup-ran"))) << "a program was found through PATH";
  }
};

TEST_F(KmodJobTest, WithoutScriptFailsAtOnce) {
  fake_pkexec();
  start_build_job(job, KmodStatus{.kernel_release = "6.1.0"}, tools);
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
  start_build_job(job, s, tools);
  wait_done();
  EXPECT_EQ(job->result(), KmodJob::kSucceeded);
  const auto log = job->log_lines();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.front(), "[kmod] Launching Polkit (pkexec) to build & load korvanteth v2 for 6.9.3-zen1-1-zen...");
  EXPECT_EQ(log.size(), 4u);
  for (const std::string& line :
       {"building for " + own_name() + " (1 args)", std::string("dkms: warning"), std::string("loaded")}) {
    EXPECT_NE(std::find(log.begin(), log.end(), line), log.end()) << line;
  }
  const std::string script = s.install_script->string();
  EXPECT_EQ(calls(),
            "pkexec " + bash() + " " + script + " " + own_name() + "\nbash " + script + " " + own_name() + "\n");
}

TEST_F(KmodJobTest, TwoQuickStartsRunOneJob) {
  fake_pkexec();
  fake_bash();
  const KmodStatus s = with_script("/bin/sleep 0.3\necho done\n");
  start_build_job(job, s, tools);
  start_build_job(job, s, tools);  // while the first runs: ignored, log kept
  wait_done();
  const auto log = job->log_lines();
  EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const std::string& l) { return l.starts_with("[kmod] Launching"); }),
            1);
  EXPECT_EQ(log.back(), "done");
  EXPECT_EQ(job->result(), KmodJob::kSucceeded);
  EXPECT_EQ(calls(), "pkexec " + bash() + " " + s.install_script->string() + " " + own_name() + "\nbash " +
                         s.install_script->string() + " " + own_name() + "\n");
}

TEST_F(KmodJobTest, LongOutputKeepsTheLast120Lines) {
  fake_pkexec();
  fake_bash();
  start_build_job(job, with_script("i=1\nwhile [ $i -le 150 ]; do echo \"line $i\"; i=$((i+1)); done\n"), tools);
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
  start_build_job(job,
                  with_script("printf 'cc: bad \\377 byte\\n'\n"
                              "i=0\nwhile [ $i -lt 100 ]; do echo " +
                              filler + "; echo " + filler + " >&2; i=$((i+1)); done\necho finished\n"),
                  tools);
  wait_done();
  EXPECT_EQ(job->result(), KmodJob::kSucceeded);
  const auto log = job->log_lines();
  EXPECT_EQ(log.size(), 120u);
  EXPECT_EQ(std::count(log.begin(), log.end(), "finished"), 1);
  EXPECT_EQ(std::count(log.begin(), log.end(), filler), 119);

  // The replaced line itself, in a run short enough to keep it.
  start_build_job(job, with_script("printf 'cc: bad \\377 byte\\n'\necho after\n"), tools);
  wait_done();
  EXPECT_EQ(job->result(), KmodJob::kSucceeded);
  const auto short_log = job->log_lines();
  ASSERT_EQ(short_log.size(), 3u);
  EXPECT_EQ(short_log[1], "cc: bad \xEF\xBF\xBD byte");
  EXPECT_EQ(short_log[2], "after");
}

TEST_F(KmodJobTest, AnOverlongLineIsCutAndACarriageReturnDropped) {
  fake_pkexec();
  fake_bash();
  start_build_job(job, with_script("head -c 20000 /dev/zero | tr '\\0' y\necho\nprintf 'after\\r\\n'\n"), tools);
  wait_done();
  EXPECT_EQ(job->result(), KmodJob::kSucceeded);
  const auto log = job->log_lines();
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[log.size() - 2], std::string(platform::kMaxReadLine, 'y'))
      << "a line of " << log[log.size() - 2].size() << " bytes";
  EXPECT_EQ(log.back(), "after");
}

TEST_F(KmodJobTest, WithoutPkexecRunsSudoNonInteractive) {
  fake_sudo();
  fake_bash();
  const KmodStatus s = with_script("echo ok\n");
  start_build_job(job, s, tools);
  wait_done();
  EXPECT_EQ(job->result(), KmodJob::kSucceeded);
  EXPECT_EQ(calls(), "sudo -n " + bash() + " " + s.install_script->string() + " " + own_name() + "\nbash " +
                         s.install_script->string() + " " + own_name() + "\n");
}

TEST_F(KmodJobTest, NeitherPkexecNorSudoIsAFailedStart) {
  start_build_job(job, with_script("echo never\n"), tools);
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
  start_build_job(job, with_script("echo 'make: *** [korvanteth.ko] Error 2' >&2\nexit 3\n"), tools);
  wait_done();
  EXPECT_EQ(job->result(), KmodJob::kFailed);
  const auto log = job->log_lines();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[1], "make: *** [korvanteth.ko] Error 2");
  EXPECT_EQ(log[2], kDidNotComplete);
}

// $USER is the caller's to set: the name handed to the script as root is
// the real uid's, whatever USER says or whether it is set at all.
TEST_F(KmodJobTest, TheUserNameIsTheRealUidsNotUSER) {
  fake_pkexec();
  fake_bash();
  for (const std::optional<std::string>& claimed : {std::optional<std::string>("root"), std::optional<std::string>(),
                                                    std::optional<std::string>("kv-someone-else")}) {
    ScopedEnv set_user("USER", claimed);
    start_build_job(job, with_script("echo \"args=$# user=[$1]\"\n"), tools);
    wait_done();
    EXPECT_EQ(job->log_lines().back(), "args=1 user=[" + own_name() + "]") << claimed.value_or("(unset)");
  }
}

// The attack: a user-level process plants `pkexec` and `bash` early on PATH
// and steers the root shell through the environment. Neither reaches what
// runs as root: the programs are named by absolute path and pkexec gets a
// fixed environment.
TEST_F(KmodJobTest, RootProgramsAreAbsoluteAndTheEnvironmentClean) {
  fake_pkexec();
  fake_bash();
  ScopedEnv bash_env("BASH_ENV", t.file("evil.sh", "touch '" + t.path("bash-env-ran").string() + "'\n").string());
  ScopedEnv mark("KV_CALLER_MARK", "from-the-caller");
  const KmodStatus s = with_script("echo ok\n");
  start_build_job(job, s, tools);
  wait_done();
  EXPECT_EQ(job->result(), KmodJob::kSucceeded);
  // argv of pkexec: the absolute bash, the checked script, the name.
  EXPECT_EQ(calls(), "pkexec " + bash() + " " + s.install_script->string() + " " + own_name() + "\nbash " +
                         s.install_script->string() + " " + own_name() + "\n");
  const std::string env = read_text(t.path("env.log"));
  EXPECT_NE(env.find("PATH=/usr/sbin:/usr/bin:/sbin:/bin\n"), std::string::npos) << env;
  std::istringstream lines(env);
  for (std::string line; std::getline(lines, line);) {
    const std::string key = line.substr(0, line.find('='));
    // Only what the fake's own /bin/sh adds may join the two variables given.
    EXPECT_TRUE(key == "PATH" || key == "LANG" || key == "PWD" || key == "SHLVL" || key == "_" || key == "OLDPWD")
        << "pkexec inherited " << line;
  }
  EXPECT_FALSE(std::filesystem::exists(t.path("bash-env-ran")));

  // What the program itself uses: the system's copies, never a name.
  const RootTools system;
  for (const auto& [path, expected] :
       {std::pair{system.pkexec, "/usr/bin/pkexec"}, std::pair{system.sudo, "/usr/bin/sudo"},
        std::pair{system.bash, "/usr/bin/bash"}, std::pair{system.rmmod, "/usr/sbin/rmmod"}})
    EXPECT_EQ(path, expected);
  EXPECT_EQ(system.script_owner, 0u);
  EXPECT_EQ(system.checked_from, "/");
}

// A script (or a folder above it) that another account than its trusted
// owner can change is never run: pkexec is not even started.
TEST_F(KmodJobTest, AScriptOthersControlIsRefused) {
  fake_pkexec();
  fake_bash();
  namespace fs = std::filesystem;
  struct Case {
    const char* name;
    bool folder;  // the script's folder is the spoiled path, not the script
    std::function<void(const fs::path& script)> spoil;
    std::string reason;  // end of the error, after the spoiled path
  };
  const uid_t other = ::geteuid() == 0 ? 1000 : 0;
  const std::string owned_by_other = " belongs to uid " + std::to_string(other) + ", not to " +
                                     (::geteuid() == 0 ? "root" : "uid " + std::to_string(::geteuid()));
  const Case cases[] = {
      {"script owned by another account", false,
       [&](const fs::path& p) { ASSERT_EQ(::lchown(p.c_str(), other, static_cast<gid_t>(-1)), 0); }, owned_by_other},
      {"group-writable script", false,
       [](const fs::path& p) { fs::permissions(p, fs::perms::group_write, fs::perm_options::add); },
       " is writable by group or others"},
      {"folder writable by others", true,
       [](const fs::path& p) { fs::permissions(p.parent_path(), fs::perms::others_write, fs::perm_options::add); },
       " is writable by group or others"},
      {"module source beside it writable by others", false,
       [&](const fs::path&) {
         const fs::path source = t.file("kmod/korvanteth.c", "int x;\n");
         fs::permissions(source, fs::perms::others_write, fs::perm_options::add);
       },
       ""},
      {"folder owned by another account", true,
       [&](const fs::path& p) { ASSERT_EQ(::lchown(p.parent_path().c_str(), other, static_cast<gid_t>(-1)), 0); },
       owned_by_other},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (::geteuid() != 0 && c.reason == owned_by_other) continue;  // needs chown
    fs::remove_all(t.path("kmod"));
    fs::remove(t.path("calls.log"));
    const KmodStatus s = with_script("echo ran\n");
    c.spoil(*s.install_script);
    const fs::path spoiled = c.folder ? s.install_script->parent_path() : *s.install_script;
    const auto checked = check_root_script(*s.install_script, tools);
    ASSERT_FALSE(checked.has_value());
    if (c.reason.empty()) {
      EXPECT_EQ(checked.error(), t.path("kmod/korvanteth.c").string() + " beside it is writable by group or others");
    } else {
      EXPECT_EQ(checked.error(), spoiled.string() + c.reason);
    }

    start_build_job(job, s, tools);
    wait_done();
    EXPECT_EQ(job->result(), KmodJob::kFailed);
    const auto log = job->log_lines();
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[1], "[error] Refusing to run " + s.install_script->string() + " as root: " + checked.error() + ".");
    EXPECT_EQ(log[2],
              "[kmod] Install the korvanteth package (sudo apt install ./korvanteth_<version>_amd64.deb) and use the "
              "installed program, or run the \"Copy CLI\" command in a terminal yourself.");
    EXPECT_EQ(log[3], kDidNotComplete);
    EXPECT_EQ(calls(), "") << "pkexec ran for a refused script";
  }
}

// The program's own checks, up to "/": a developer tree under /tmp (a folder
// every account may write to) is refused; the system's own files pass.
TEST(CheckRootScript, ChecksEveryFolderUpToTheRoot) {
  TempDir t;
  const auto script = t.file("kmod/install_kmod.sh", "echo\n");
  const auto refused = check_root_script(script);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().ends_with("is writable by group or others") ||
              refused.error().find("belongs to uid") != std::string::npos)
      << refused.error();

  // Through a link the real path is what is checked and what is run.
  struct stat st {};
  ASSERT_EQ(::stat("/usr/bin/env", &st), 0);
  if (st.st_uid != 0) GTEST_SKIP() << "/usr/bin/env is not root's on this machine";
  const auto link = t.path("env-link");
  std::filesystem::create_symlink("/usr/bin/env", link);
  const auto ok = check_root_script(link, {.checked_from = "/"});
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(*ok, std::filesystem::canonical("/usr/bin/env"));
  EXPECT_FALSE(check_root_script(t.path("missing.sh")).has_value());
  EXPECT_FALSE(check_root_script("/usr/bin").has_value());  // a folder, not a script
}

TEST_F(KmodJobTest, UnloadReportsTheOutcomeWithoutClearingTheLog) {
  struct Case {
    bool pkexec;
    int rmmod_status;
    std::uint8_t result;
    const char* line;
  };
  const Case cases[] = {
      {true, 0, KmodJob::kUnloaded, "[kmod] Unloaded korvanteth kernel module."},
      {true, 1, KmodJob::kUnloadFailed, "[kmod] Failed to unload (module may not be loaded or auth cancelled)."},
      {false, 0, KmodJob::kUnloadFailed, "[kmod] Failed to unload (module may not be loaded or auth cancelled)."},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(t.path("sys/pkexec"));
    std::filesystem::remove(t.path("calls.log"));
    if (c.pkexec) fake_pkexec();
    fake_rmmod(c.rmmod_status);
    job->clear_log();
    job->append_log("earlier");
    start_unload_job(job, tools);
    wait_done();
    EXPECT_EQ(job->result(), c.result);
    EXPECT_EQ(job->log_lines(),
              (std::vector<std::string>{"earlier", "[kmod] Requesting pkexec rmmod korvanteth...", c.line}));
    EXPECT_EQ(calls(), c.pkexec ? "pkexec " + rmmod() + " korvanteth\nrmmod korvanteth\n" : "");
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
  kv::test::write_script(t.path("sys/pkexec"),
                         "echo $$ > '" + t.path("pkexec.pid").string() + "'\necho waiting\nexec /bin/sleep 60\n");
  fake_bash();
  const KmodStatus s = with_script("echo unused\n");
  const Case cases[] = {
      {"build", [&](const std::shared_ptr<KmodJob>& j) { start_build_job(j, s, tools); }},
      {"unload", [&](const std::shared_ptr<KmodJob>& j) { start_unload_job(j, tools); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(t.path("pkexec.pid"));
    auto doomed = std::make_shared<KmodJob>();
    c.start(doomed);
    ASSERT_TRUE(kv::test::eventually([&] { return !read_text(t.path("pkexec.pid")).empty(); }, kJobDeadline, kPoll))
        << "fake pkexec never ran";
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
  start_build_job(job, with_script("echo built\n"), tools);
  wait_done();
  EXPECT_EQ(job->result(), KmodJob::kSucceeded);
  start_unload_job(job, tools);
  wait_done();
  EXPECT_EQ(job->log_lines().back(), "[kmod] Unloaded korvanteth kernel module.");
  EXPECT_EQ(job->result(), KmodJob::kUnloaded);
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
}  // namespace kv::diagnostics
