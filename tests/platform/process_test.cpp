#include "platform/process.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <set>
#include <thread>

#include "platform/line_reader.h"
#include "support/eventually.h"
#include "support/temp_dir.h"
#include "support/threads.h"

namespace kv::platform {
namespace {

using namespace std::chrono_literals;

TEST(RunProcess, CapturesBothStreamsAndExitCode) {
  RunOptions o;
  o.capture_stdout = o.capture_stderr = true;
  auto r = run_process({"sh", "-c", "printf 'out'; printf 'err' >&2; exit 3"}, o);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->out, "out");
  EXPECT_EQ(r->err, "err");
  EXPECT_EQ(r->status.code, 3);
  EXPECT_FALSE(r->status.success());
}

TEST(RunProcess, ArgumentsAreNeverReinterpretedByAShell) {
  RunOptions o;
  o.capture_stdout = true;
  // printf repeats its format for each argument left, so the bars show where one argument ends:
  // four arguments, four pieces, with $(id) unexpanded.
  auto r = run_process({"printf", "%s|", "a b", "$(id)", "; rm -rf /", "'q'"}, o);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->out, "a b|$(id)|; rm -rf /|'q'|");
  EXPECT_TRUE(r->status.success());
}

TEST(RunProcess, FeedsStdinAndSetsEnvironmentAndFolder) {
  RunOptions o;
  o.capture_stdout = true;
  o.stdin_data = "hello";
  o.env = {{"KV_TEST_VALUE", "42"}};
  o.cwd = "/tmp";
  // cat ends only at end of file, so the echo runs only if the runner closes the child's stdin
  // after the last byte.
  auto r = run_process({"sh", "-c", "cat; echo \" $KV_TEST_VALUE $(pwd)\""}, o);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->out, "hello 42 /tmp\n");
}

TEST(RunProcess, TimeOutKillsTheChild) {
  RunOptions o;
  o.timeout = 200ms;
  const auto start = std::chrono::steady_clock::now();
  auto r = run_process({"sleep", "30"}, o);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_TRUE(r->status.timed_out);
  EXPECT_EQ(r->status.signal, SIGKILL);
  // Far above the 200 ms limit to allow for a slow machine, yet below the 30 s that the child
  // would sleep by itself.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

// A stop request ends the run whether or not the child's output is still
// open: with nothing captured, and after the child closed what was captured.
TEST(RunProcess, CancelFdKillsAChildWhoseOutputIsClosed) {
  struct Case {
    const char* name;
    bool capture;
  };
  for (const Case c : {Case{"nothing captured", false}, Case{"output closed by the child", true}}) {
    SCOPED_TRACE(c.name);
    kv::test::TempDir dir;
    const auto closed = dir.path("closed");
    int cancel[2];
    ASSERT_EQ(::pipe(cancel), 0);
    const UniqueFd cancel_read(cancel[0]);
    const UniqueFd cancel_write(cancel[1]);
    // The stop comes once the child has closed its output and sleeps on.
    std::thread stopper([&] {
      if (kv::test::eventually([&] { return std::filesystem::exists(closed); }, 10s))
        (void)::write(cancel_write.get(), "x", 1);
    });
    RunOptions o;
    o.capture_stdout = o.capture_stderr = c.capture;
    o.timeout = 30s;
    o.cancel_fd = cancel_read.get();
    const auto start = std::chrono::steady_clock::now();
    auto r = run_process({"sh", "-c", "exec >&- 2>&-; : > \"$1\"; exec sleep 30", "sh", closed.string()}, o);
    const auto took = std::chrono::steady_clock::now() - start;
    stopper.join();
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_TRUE(std::filesystem::exists(closed)) << "the child never got to close its output";
    EXPECT_TRUE(r->status.timed_out);
    EXPECT_EQ(r->status.signal, SIGKILL);
    EXPECT_LT(took, 10s) << "took " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  }
}

TEST(RunProcess, MissingProgramIsAnError) {
  auto r = run_process({"kv-no-such-program-here"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "No such file or directory");
}

TEST(SpawnProcess, PipedOutputReadLineByLine) {
  SpawnOptions o;
  o.out = Stream::Pipe;
  o.err = Stream::Null;
  // The shell's printf turns this into a line ended by CR LF, one ended by LF, one that starts
  // with the byte 0xFF, and a last one with no newline. The reader must drop the CR, replace the
  // bad byte and still deliver the last line.
  auto child = spawn_process({"sh", "-c", "printf 'one\\r\\ntwo\\n\\377bad\\nlast'"}, o);
  ASSERT_TRUE(child.has_value()) << child.error();
  std::vector<std::string> lines;
  // Read to the end before waiting: a child blocked on a full pipe would never exit.
  read_lines(child->stdout_fd.get(), [&](std::string l) { lines.push_back(std::move(l)); });
  EXPECT_TRUE(child->wait(10s).success());
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "two", "\xEF\xBF\xBD" "bad", "last"}));
}

TEST(SpawnProcess, ReaderKeepsReadingPastInvalidLinesSoTheWriterNeverGetsSigpipe) {
  SpawnOptions o;
  o.out = Stream::Pipe;
  // 2000 lines, one in the middle not UTF-8; the writer must finish normally.
  auto child = spawn_process(
      {"sh", "-c", "i=0; while [ $i -lt 2000 ]; do if [ $i = 5 ]; then printf '\\300\\n'; fi; echo line$i; i=$((i+1)); done"},
      o);
  ASSERT_TRUE(child.has_value()) << child.error();
  std::size_t count = 0;
  read_lines(child->stdout_fd.get(), [&](const std::string&) { ++count; });
  const ExitStatus st = child->wait(30s);
  EXPECT_TRUE(st.success()) << "signal " << st.signal;
  // 2000 counted lines plus the invalid one printed just before line5.
  EXPECT_EQ(count, 2001u);
}

// Descriptors the child holds, read from the parent side so that the
// listing itself opens nothing in the child.
std::set<int> child_fds(pid_t pid) {
  std::set<int> fds;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
    fds.insert(std::stoi(e.path().filename().string()));
  return fds;
}

// The test holds descriptors without O_CLOEXEC (as a careless library
// would); none of them may reach a child, whatever its streams are.
TEST(SpawnProcess, ChildHoldsOnlyItsThreeStreams) {
  int leak[2];
  ASSERT_EQ(::pipe(leak), 0);  // no O_CLOEXEC on purpose
  const int high = ::dup2(leak[0], 200);
  ASSERT_EQ(high, 200);
  const int null_fd = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(null_fd, 0);
  for (const Stream mode : {Stream::Inherit, Stream::Null, Stream::Pipe}) {
    SCOPED_TRACE(static_cast<int>(mode));
    SpawnOptions o;
    o.in = o.out = o.err = mode;
    auto child = spawn_process({"/bin/sleep", "30"}, o);
    ASSERT_TRUE(child.has_value()) << child.error();
    // The program may hold a file of its own for a moment while it starts
    // (its locale); an inherited descriptor never goes away.
    const std::set<int> streams{0, 1, 2};
    std::set<int> seen;
    static_cast<void>(test::eventually([&] { return (seen = child_fds(child->pid())) == streams; }, 5s));
    EXPECT_EQ(seen, streams);
    child->signal(SIGKILL);
    (void)child->wait();
  }
  // The child's own standard streams still work through the runner.
  RunOptions capture;
  capture.capture_stdout = true;
  auto r = run_process({"/bin/sh", "-c", "echo fine"}, capture);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->out, "fine\n");
  ::close(leak[0]);
  ::close(leak[1]);
  ::close(high);
  ::close(null_fd);
}

TEST(SpawnDetached, ChildRunsInItsOwnSession) {
  char path[] = "/tmp/kv-detached-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::close(fd);
  auto pid = spawn_detached({"sh", "-c", std::string("ps -o sid= -p $$ > ") + path});
  ASSERT_TRUE(pid.has_value()) << pid.error();
  std::string sid;
  const bool written = test::eventually([&] { return !(sid = test::read_text(path)).empty(); }, 2s);
  ::unlink(path);
  ASSERT_TRUE(written) << "the detached child wrote no session id";
  EXPECT_EQ(std::stoi(sid), *pid);
}


// A child given up while it runs is reaped when it ends, however many there
// are, by one thread that ends with the last of them.
TEST(ChildProcess, DroppedChildrenAreReapedByOneThreadThatEndsWithThem) {
  const std::size_t before = test::thread_count();
  std::vector<pid_t> pids;
  for (int i = 0; i < 5; ++i) {
    auto child = spawn_process({"sleep", "30"});
    ASSERT_TRUE(child.has_value()) << child.error();
    pids.push_back(child->pid());
  }  // each dropped here, running
  EXPECT_LE(test::thread_count(), before + 1) << "a thread per dropped child";
  for (const pid_t pid : pids) ::kill(pid, SIGKILL);
  // kill(pid, 0) still finds a zombie: only a reaped child is gone.
  EXPECT_TRUE(test::eventually([&] {
    return std::all_of(pids.begin(), pids.end(), [](pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; });
  })) << "a dropped child was left a zombie";
  EXPECT_TRUE(test::eventually([&] { return test::threads_named("kv-reaper") == 0; }))
      << "the reaper stays with nothing to reap";
}

TEST(RunProcess, ACancelInScopeEndsAProgramRunWithoutOneOfItsOwn) {
  UniqueFd cancel(::eventfd(0, EFD_CLOEXEC));
  ASSERT_TRUE(cancel);
  const auto start = std::chrono::steady_clock::now();
  std::thread stopper([&] {
    std::this_thread::sleep_for(50ms);
    const std::uint64_t one = 1;
    ASSERT_EQ(::write(cancel.get(), &one, sizeof one), static_cast<ssize_t>(sizeof one));
  });
  std::expected<RunResult, std::string> r;
  {
    const ScopedCancel scope(cancel.get());
    r = run_process({"sleep", "30"});
  }
  stopper.join();
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_TRUE(r->status.timed_out);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  // Out of the scope the cancel no longer applies.
  auto plain = run_process({"true"});
  ASSERT_TRUE(plain.has_value()) << plain.error();
  EXPECT_TRUE(plain->status.success());
}

}  // namespace
}  // namespace kv::platform
