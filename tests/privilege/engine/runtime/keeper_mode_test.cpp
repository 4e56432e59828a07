// The keeper lends its keyboard and mouse only while its desktop session is
// the one in front and unlocked: a borrowed keyboard would otherwise type
// into another user's session after a user switch, or into the lock screen.
// logind is a stand-in on a private bus.

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/runtime/keeper_mode.h"
#include "platform/files.h"
#include "support/eventually.h"
#include "support/private_bus.h"
#include "support/standin_logind.h"
#include "support/temp_dir.h"

namespace kv::engine {
namespace {

using platform::UniqueFd;
using namespace std::chrono_literals;

// run_keeper on a thread of the test, holding two memfds for devices.
class KeeperRun {
 public:
  KeeperRun(std::filesystem::path socket, std::string bus) : socket_(std::move(socket)) {
    KeeperOptions o;
    o.socket = socket_;
    o.devices = [] {
      return std::expected<KeeperDevices, std::string>(
          KeeperDevices{UniqueFd(::memfd_create("kb", MFD_CLOEXEC)), UniqueFd(::memfd_create("mouse", MFD_CLOEXEC))});
    };
    o.session_bus = std::move(bus);
    o.log = [this](const std::string& line) {
      const std::lock_guard lock(mutex_);
      log_.push_back(line);
    };
    thread_ = std::thread([this, o] { result_ = run_keeper(o); });
    // The tests see for themselves whether it came up.
    static_cast<void>(test::eventually([this] { return query_keeper(socket_); }, 10s, 5ms));
  }
  ~KeeperRun() {
    EXPECT_TRUE(quit_keeper(socket_));
    thread_.join();
    EXPECT_TRUE(result_) << result_.error();
  }
  std::vector<std::string> log() {
    const std::lock_guard lock(mutex_);
    return log_;
  }

 private:
  std::filesystem::path socket_;
  std::mutex mutex_;
  std::vector<std::string> log_;
  std::expected<KeeperExit, std::string> result_;
  std::thread thread_;
};

class KeeperSession : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!platform::find_on_path("dbus-daemon")) GTEST_SKIP() << "dbus-daemon is not installed";
    bus_ = std::make_unique<test::PrivateBus>(dir_.path());
    ASSERT_FALSE(bus_->address().empty()) << "dbus-daemon gave no address";
    logind_ = std::make_unique<test::StandInLogind>(bus_->address());
    ASSERT_TRUE(logind_->ready());
  }
  [[nodiscard]] std::filesystem::path socket() const { return dir_ / "keeper.sock"; }

  // What K and M give now: "lent" or the refusal.
  [[nodiscard]] std::string lending() const {
    auto kb = request_keeper_fd('K', socket());
    auto mouse = request_keeper_fd('M', socket());
    if (kb && mouse) return "lent";
    if (!kb && !mouse && kb.error() == mouse.error()) return kb.error();
    return "K: " + (kb ? std::string("lent") : kb.error()) + ", M: " + (mouse ? std::string("lent") : mouse.error());
  }
  // Waits for the keeper to follow a change of the session.
  [[nodiscard]] bool lending_becomes(const std::string& want) const {
    return test::eventually([&] { return lending() == want; }, 10s, 20ms);
  }

  test::TempDir dir_;
  std::unique_ptr<test::PrivateBus> bus_;
  std::unique_ptr<test::StandInLogind> logind_;
};

TEST_F(KeeperSession, LendsOnlyWhileTheSessionIsInFrontAndUnlocked) {
  const std::string refused(kKeeperRefusedAway);
  KeeperRun keeper(socket(), bus_->address());
  EXPECT_EQ(lending(), "lent");

  logind_->set(true, true);
  EXPECT_TRUE(lending_becomes(refused)) << "lent behind the lock screen: " << lending();
  auto held = query_keeper(socket());
  ASSERT_TRUE(held) << held.error();
  EXPECT_TRUE(held->keyboard && held->mouse) << "the status probe still answers";

  logind_->set(true, false);
  EXPECT_TRUE(lending_becomes("lent")) << lending();

  logind_->set(false, false);
  EXPECT_TRUE(lending_becomes(refused)) << "lent while another session is in front: " << lending();

  logind_->set(true, false);
  EXPECT_TRUE(lending_becomes("lent")) << lending();
  EXPECT_TRUE(keeper.log().empty());
}

// The state is read before the first request is served: a keeper started
// behind the lock screen never lends, not even once.
TEST_F(KeeperSession, StartedWhileLockedLendsNothing) {
  logind_->set(true, true);
  KeeperRun keeper(socket(), bus_->address());
  EXPECT_EQ(lending(), std::string(kKeeperRefusedAway));
}

// Without logind there is no session to follow: the keeper lends as always
// and says once why it cannot do better.
TEST_F(KeeperSession, WithoutLogindItLendsAndSaysSoOnce) {
  KeeperRun keeper(socket(), "unix:path=" + (dir_ / "no-bus").string());
  EXPECT_EQ(lending(), "lent");
  EXPECT_EQ(lending(), "lent");
  const auto log = keeper.log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_TRUE(log[0].starts_with("Session state unknown (logind not reachable")) << log[0];
}

// Started before any session (at boot, the user's services lingering): the
// keeper lends nothing until a session is in front and unlocked, and then
// follows it.
TEST_F(KeeperSession, StartedBeforeAnySessionLendsOnlyOnceOneIsInFront) {
  const std::string refused(kKeeperRefusedAway);
  logind_->script_.session = 0;
  KeeperRun keeper(socket(), bus_->address());
  EXPECT_EQ(lending(), refused) << "lent with no session at all";
  logind_->begin_session(1, true, true);
  EXPECT_TRUE(lending_becomes(refused)) << lending();
  logind_->set(true, false);
  EXPECT_TRUE(lending_becomes("lent")) << lending();
  logind_->set(false, false);
  EXPECT_TRUE(lending_becomes(refused)) << "lent while another session is in front: " << lending();
}

// The keeper outlives the session that started it (a log-out, then a new
// log-in): it stops lending when that session closes or ends, and follows
// the next one. Cases: the old session removed, or left "closing" for as
// long as processes of its own (the keeper among them) remain; found by the
// process, through the user's graphical session, or through "auto".
TEST_F(KeeperSession, FollowsTheNextSessionOnceItsOwnEnds) {
  const std::string refused(kKeeperRefusedAway);
  struct Case {
    const char* name;
    bool removed;          // else left closing
    bool pid_has_session;  // the keeper's process is in the session
    bool has_user;         // logind answers GetUser (the user's Display)
  };
  for (const Case& c : {Case{"removed", true, false, true}, Case{"removed, found by pid", true, true, true},
                        Case{"removed, no GetUser", true, false, false}, Case{"left closing", false, true, true},
                        Case{"left closing, no GetUser", false, true, false}}) {
    SCOPED_TRACE(c.name);
    logind_->begin_session(1, true, false);
    logind_->script_.pid_has_session = c.pid_has_session;
    logind_->script_.has_user = c.has_user;
    KeeperRun keeper(socket(), bus_->address());
    ASSERT_EQ(lending(), "lent");
    if (c.removed) {
      logind_->end_session();
    } else {
      logind_->close_session();
    }
    EXPECT_TRUE(lending_becomes(refused)) << "lent for a session that " << (c.removed ? "is gone" : "closed")
                                          << ": " << lending();
    // The next log-in, first behind its lock screen.
    logind_->begin_session(2, true, true);
    if (!c.removed) logind_->script_.pid_has_session = false;  // the keeper stays in the closed one
    EXPECT_TRUE(lending_becomes(refused)) << lending();
    logind_->set(true, false);
    EXPECT_TRUE(lending_becomes("lent")) << "the new session was never followed: " << lending();
    logind_->set(true, true);
    EXPECT_TRUE(lending_becomes(refused)) << lending();
  }
}

}  // namespace
}  // namespace kv::engine
