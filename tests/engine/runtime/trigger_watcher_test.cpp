#include "engine/runtime/trigger_watcher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <ostream>
#include <set>
#include <thread>

#include "engine/linux_input/test_support.h"
#include "platform/clock.h"
#include "support/eventually.h"

namespace kv::engine {

// What a failing comparison shows.
static void PrintTo(const TriggerEvent& e, std::ostream* os) {
  static constexpr const char* kKinds[] = {"Trigger", "Tap", "Boost", "EmergencyStop"};
  *os << kKinds[static_cast<int>(e.kind)] << "(" << (e.on ? "on" : "off") << ", " << e.time_ns << ")";
}

namespace {

using namespace std::chrono_literals;
using platform::UniqueFd;
using Kind = TriggerEvent::Kind;

constexpr std::uint16_t kTrig = 276;  // BTN_EXTRA
constexpr std::uint16_t kPause = 119;
constexpr std::uint16_t kShift = 42;
constexpr std::uint16_t kKeyA = 30;

struct Seen {
  TriggerEvent event;
  std::uint64_t at_ns;
};

// A watcher over pipes: the test writes input_event records into the write
// ends and looks at what the watcher sent and what it did to the engine.
// The key maps a test lets the watcher read back, per descriptor; a
// descriptor without one answers nothing (as a pipe does). The watcher reads
// them through the second descriptor it opens beside each device (here
// /dev/null), which answers for the device it stands beside. With `flush`
// set, a read drops whatever is queued on the descriptor it is asked on, as
// EVIOCGKEY does; an arrival set for a device lands just before that.
struct FakeKeyMaps {
  std::mutex mutex;
  std::map<int, std::array<unsigned char, 96>> maps;
  std::map<int, int> watched_of;  // key-map descriptor -> the device's descriptor
  std::map<int, std::function<void()>> arrivals;
  std::atomic<bool> flush{false};
  std::atomic<int> reads{0};

  void set(int fd, std::uint16_t code, bool down) {
    std::lock_guard lock(mutex);
    auto& m = maps[fd];
    if (down) {
      m[code / 8] = static_cast<unsigned char>(m[code / 8] | (1u << (code % 8)));
    } else {
      m[code / 8] = static_cast<unsigned char>(m[code / 8] & ~(1u << (code % 8)));
    }
  }
  KeyMapReader reader() {
    return [this](int fd, std::span<unsigned char, 96> keys) {
      reads.fetch_add(1);
      std::function<void()> arrive;
      {
        std::lock_guard lock(mutex);
        const auto beside = watched_of.find(fd);
        const int device = beside == watched_of.end() ? fd : beside->second;
        const auto it = maps.find(device);
        if (it == maps.end()) return false;
        std::copy(it->second.begin(), it->second.end(), keys.begin());
        if (auto a = arrivals.find(device); a != arrivals.end()) {
          arrive = std::move(a->second);
          arrivals.erase(a);
        }
      }
      if (arrive) arrive();
      if (flush.load()) {
        char drop[4096];
        while (::read(fd, drop, sizeof drop) > 0) {
        }
      }
      return true;
    };
  }
  KeyMapOpener opener() {
    return [this](int watched) {
      UniqueFd fd(::open("/dev/null", O_RDONLY | O_NONBLOCK | O_CLOEXEC));
      std::lock_guard lock(mutex);
      watched_of.erase(watched);
      if (fd) watched_of[fd.get()] = watched;
      return fd;
    };
  }
  bool arrived(int device) {
    std::lock_guard lock(mutex);
    return !arrivals.contains(device);
  }
};

class WatcherRig {
 public:
  explicit WatcherRig(WatcherConfig cfg, int devices = 2, WatcherOptions options = {})
      : config_(std::make_shared<WatcherShared>()),
        shared_(std::make_shared<engine::EngineShared>(engine::EngineSettings{})) {
    config_->store(cfg);
    std::vector<UniqueFd> read_ends;
    for (int i = 0; i < devices; ++i) {
      int p[2];
      if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) std::abort();
      read_ends.emplace_back(p[0]);
      readers_.push_back(p[0]);
      writers_.emplace_back(p[1]);
    }
    options.key_map = keys_.reader();
    options.key_map_descriptor = keys_.opener();
    auto w = TriggerWatcher::start(
        std::move(read_ends), config_, shared_,
        [this](const TriggerEvent& ev) {
          std::lock_guard lock(mutex_);
          seen_.push_back({ev, platform::now_ns()});
          cv_.notify_all();
        },
        std::move(options));
    if (!w) std::abort();
    watcher_.emplace(std::move(*w));
  }

  void key(int device, std::uint16_t code, std::int32_t value) {
    test::write_event(writers_[device].get(), 1, code, value);
    test::write_event(writers_[device].get(), 0, 0, 0);
  }
  void dropped(int device) { test::write_event(writers_[device].get(), 0, kSynDropped, 0); }
  // What the kernel's key map of a device shows, whatever its events said.
  void key_map(int device, std::uint16_t code, bool down) { keys_.set(readers_[device], code, down); }
  void unplug(int device) { writers_[device].reset(); }
  // Key-map reads drop what is queued on the descriptor they are asked on.
  void model_key_map_flush() { keys_.flush.store(true); }
  // Lets `then` run inside the next key-map read of the device, before the
  // read: an event that lands just as the key map is asked for.
  void arrive_with_next_key_map(int device, std::function<void()> then) {
    std::lock_guard lock(keys_.mutex);
    keys_.arrivals[readers_[device]] = std::move(then);
  }
  bool arrived(int device) { return keys_.arrived(readers_[device]); }
  // Writes the events in one write, into a pipe made big enough for them.
  void write_all(int device, const std::vector<test::RawEvent>& events) {
    const int fd = writers_[device].get();
    const std::size_t bytes = events.size() * sizeof(test::RawEvent);
    if (::fcntl(fd, F_SETPIPE_SZ, static_cast<int>(bytes + 4096)) < 0) std::abort();
    if (::write(fd, events.data(), bytes) != static_cast<ssize_t>(bytes)) std::abort();
  }

  // Waits until at least n events were seen (or 2 s), then returns them all.
  std::vector<Seen> wait_for(std::size_t n) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, 2s, [&] { return seen_.size() >= n; });
    return seen_;
  }

  // Waits (up to 2 s) until `n` devices are watched.
  bool wait_live(std::size_t n) {
    return test::eventually([&] { return watcher_->live_device_count() == n; }, 2s, 1ms);
  }
  // How often a key map was asked for.
  int key_map_reads() { return keys_.reads.load(); }

  engine::EngineShared& shared() { return *shared_; }
  WatcherShared& config() { return *config_; }
  TriggerWatcher& watcher() { return *watcher_; }

 private:
  std::shared_ptr<WatcherShared> config_;
  std::shared_ptr<engine::EngineShared> shared_;
  std::vector<UniqueFd> writers_;
  std::vector<int> readers_;
  FakeKeyMaps keys_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Seen> seen_;
  std::optional<TriggerWatcher> watcher_;
};

std::vector<TriggerEvent> events_of(const std::vector<Seen>& seen) {
  std::vector<TriggerEvent> out;
  for (const Seen& s : seen) out.push_back(s.event);
  return out;
}

// What the keys mean is the trigger step's (its scenarios replay the rules);
// these tests follow the watcher's own part: reading and decoding the
// devices, waiting for the step's deadlines, reading the key maps back,
// following the bindings and the devices, and applying what the step sends.

// The whole way: a press read from a device starts the output in the engine's
// shared state, with the time it was read, and its release stops it. The
// boost press written last marks the end: a device's events are handled in
// order, so anything sent for what came between would show before it.
TEST(TriggerWatcher, HoldWithoutArmDelayStartsAndStops) {
  WatcherRig rig({0, kTrig, kShift, 0, false});
  const std::uint64_t before = platform::now_ns();
  rig.key(0, kTrig, 1);
  auto seen = rig.wait_for(1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].event.kind, Kind::Trigger);
  EXPECT_TRUE(seen[0].event.on);
  EXPECT_GE(seen[0].event.time_ns, before);
  EXPECT_EQ(rig.shared().active.load(), 1);
  EXPECT_EQ(rig.shared().trigger_time.load(), seen[0].event.time_ns);
  EXPECT_EQ(rig.shared().t2f_pending.load(), 1);
  EXPECT_EQ(rig.shared().run_id.load(), 1u);

  rig.key(0, kTrig, 2);  // auto-repeat
  rig.key(0, kTrig, 1);  // a second press while held does nothing
  rig.key(1, kKeyA, 1);
  rig.key(0, kTrig, 0);
  rig.key(0, kShift, 1);  // on the same device: one device's events are read in order
  seen = rig.wait_for(3);
  EXPECT_EQ(events_of(seen), (std::vector<TriggerEvent>{{Kind::Trigger, true, seen[0].event.time_ns},
                                                        {Kind::Trigger, false, 0},
                                                        {Kind::Boost, true, 0}}));
  EXPECT_EQ(rig.shared().active.load(), 0);
  EXPECT_EQ(rig.shared().run_id.load(), 2u);
  EXPECT_EQ(rig.shared().boost.load(), 1);
}

// The arm delay runs out with no event to wake the watcher: it waits for the
// step's deadline, and the start carries the press time.
TEST(TriggerWatcher, ArmDelayLongPressRunsWithPressTime) {
  WatcherRig rig({30, kTrig, 0, 0, false});
  const std::uint64_t press = platform::now_ns();
  rig.key(0, kTrig, 1);
  auto seen = rig.wait_for(1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].event.kind, Kind::Trigger);
  EXPECT_TRUE(seen[0].event.on);
  EXPECT_GE(seen[0].event.time_ns, press);
  EXPECT_GE(seen[0].at_ns, seen[0].event.time_ns + 30'000'000);
  rig.key(0, kTrig, 0);
  seen = rig.wait_for(2);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].event, (TriggerEvent{Kind::Trigger, false, 0}));
  EXPECT_EQ(rig.shared().tap.load(), 0);
}

TEST(TriggerWatcher, EmergencyStopWhileFiringClearsActive) {
  WatcherRig rig({0, kTrig, 0, kPause, false});
  rig.key(0, kTrig, 1);
  rig.wait_for(1);
  ASSERT_EQ(rig.shared().active.load(), 1);
  rig.key(1, kPause, 1);
  auto seen = rig.wait_for(3);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[2].event.kind, Kind::EmergencyStop);
  EXPECT_EQ(rig.shared().active.load(), 0);
  EXPECT_TRUE(rig.watcher().take_emergency());
  EXPECT_FALSE(rig.watcher().take_emergency());
}

TEST(TriggerWatcher, UnpluggedHolderReleasesAndIsDropped) {
  WatcherRig rig({0, kTrig, 0, 0, false});
  rig.key(1, kTrig, 1);
  rig.wait_for(1);
  ASSERT_EQ(rig.shared().active.load(), 1);
  rig.unplug(1);
  auto seen = rig.wait_for(2);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].event, (TriggerEvent{Kind::Trigger, false, 0}));
  EXPECT_EQ(rig.shared().active.load(), 0);
  EXPECT_TRUE(rig.wait_live(1)) << rig.watcher().live_device_count() << " devices still watched";
  // The remaining device still works.
  rig.key(0, kTrig, 1);
  seen = rig.wait_for(3);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_TRUE(seen[2].event.on);
}

TEST(TriggerWatcher, DroppedEventsWithTriggerUpStopTheRun) {
  WatcherRig rig({0, kTrig, 0, 0, false});
  rig.key(0, kTrig, 1);
  rig.wait_for(1);
  rig.dropped(0);  // no device reports the trigger down any more
  auto seen = rig.wait_for(2);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].event, (TriggerEvent{Kind::Trigger, false, 0}));
  EXPECT_EQ(rig.shared().active.load(), 0);
}

// The bindings are read again at every pass: the pass that reads the events
// sees a change stored before them, and a pass without any event sees one
// that stops the run.
TEST(TriggerWatcher, FollowsLiveConfigChanges) {
  WatcherRig rig({0, kTrig, 0, 0, false});
  rig.config().store({0, kShift, kPause, 0, false});
  rig.key(0, kTrig, 1);  // the old trigger: nothing
  rig.key(0, kShift, 1);
  rig.key(0, kPause, 1);  // the new boost
  auto seen = rig.wait_for(2);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].event.kind, Kind::Trigger);
  EXPECT_TRUE(seen[0].event.on);
  EXPECT_EQ(seen[1].event, (TriggerEvent{Kind::Boost, true, 0}));

  rig.config().store({0, kTrig, kPause, 0, false});
  seen = rig.wait_for(3);
  ASSERT_EQ(seen.size(), 3u) << "the rebinding while firing was not seen";
  EXPECT_EQ(seen[2].event, (TriggerEvent{Kind::Trigger, false, 0}));
  EXPECT_EQ(rig.shared().active.load(), 0);
}

TEST(TriggerWatcher, StopsPromptly) {
  WatcherRig rig({0, kTrig, 0, 0, false});
  const auto start = std::chrono::steady_clock::now();
  rig.watcher().stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

// Another program grabs the device while the trigger is held (a remapper,
// `evtest --grab`): the release never arrives as an event, but the key map
// shows it, and only the device that pressed the trigger counts.
TEST(TriggerWatcher, ReleaseUnderAGrabIsReadFromTheKeyMap) {
  WatcherRig rig({0, kTrig, 0, 0, false});
  rig.key_map(0, kTrig, true);
  rig.key_map(1, kTrig, true);
  rig.key(0, kTrig, 1);
  ASSERT_EQ(rig.wait_for(1).size(), 1u);
  const int reads = rig.key_map_reads();
  // Two more checks of both devices.
  ASSERT_TRUE(test::eventually([&] { return rig.key_map_reads() >= reads + 4; }, 2s, 1ms))
      << "the key maps were not read back while firing";
  EXPECT_EQ(rig.wait_for(1).size(), 1u) << "stopped while the key map still showed the trigger down";
  EXPECT_EQ(rig.shared().active.load(), 1);

  rig.key_map(0, kTrig, false);  // released on the grabbed device; still down on the other
  const std::uint64_t released = platform::now_ns();
  auto seen = rig.wait_for(2);
  ASSERT_EQ(seen.size(), 2u) << "the release under the grab was never seen";
  EXPECT_EQ(seen[1].event, (TriggerEvent{Kind::Trigger, false, 0}));
  EXPECT_EQ(rig.shared().active.load(), 0);
  EXPECT_LT(seen[1].at_ns - released, 1'000'000'000u);
  // A fresh press still starts the output.
  rig.key_map(0, kTrig, true);
  rig.key(0, kTrig, 1);
  ASSERT_EQ(rig.wait_for(3).size(), 3u);
  EXPECT_EQ(rig.shared().active.load(), 1);
}

// EVIOCGKEY drops the key events queued on the descriptor it is asked on. A
// toggle-off press that lands just before the key map is read (it is read
// every key_check_ns while the run fires) must still count: the run stops.
TEST(TriggerWatcher, APressArrivingAsTheKeyMapIsReadStillCounts) {
  WatcherRig rig({0, kTrig, 0, 0, true}, 1);
  rig.model_key_map_flush();
  rig.key(0, kTrig, 1);
  rig.key(0, kTrig, 0);
  ASSERT_EQ(rig.wait_for(1).size(), 1u);
  ASSERT_EQ(rig.shared().active.load(), 1);

  rig.key_map(0, kTrig, true);
  rig.arrive_with_next_key_map(0, [&] { rig.key(0, kTrig, 1); });
  ASSERT_TRUE(test::eventually([&] { return rig.arrived(0); }, 2s)) << "the key map was never read while firing";
  rig.key_map(0, kTrig, false);
  rig.key(0, kTrig, 0);
  const auto seen = rig.wait_for(2);
  ASSERT_EQ(seen.size(), 2u) << "the toggle-off press was lost to the key-map read";
  EXPECT_EQ(seen[1].event, (TriggerEvent{Kind::Trigger, false, seen[1].event.time_ns}));
  EXPECT_EQ(rig.shared().active.load(), 0);
}

// The watcher runs above the worker on the worker's processor: a device that
// keeps its queue full must not keep the processor. The flood is read in
// bounded passes with a pause after each, and the press behind it still
// counts.
TEST(TriggerWatcher, AFloodIsReadInBoundedPassesThatGiveWay) {
  WatcherOptions options;
  options.flood_pause_ns = 10'000'000;
  WatcherRig rig({0, kTrig, 0, 0, false}, 1, options);
  std::vector<test::RawEvent> flood;
  for (int i = 0; i < 4096; ++i) {
    flood.push_back({0, 0, 1, 30, i % 2});  // KEY_A, pressed and released
    flood.push_back({0, 0, 0, 0, 0});
  }
  flood.push_back({0, 0, 1, kTrig, 1});
  flood.push_back({0, 0, 0, 0, 0});
  const std::uint64_t written = platform::now_ns();
  rig.write_all(0, flood);
  const auto seen = rig.wait_for(1);
  ASSERT_EQ(seen.size(), 1u) << "the trigger behind the flood was never read";
  EXPECT_TRUE(seen[0].event.on);
  // 8194 events at 1024 a pass: at least seven pauses before the last pass.
  EXPECT_GE(seen[0].at_ns - written, 7 * options.flood_pause_ns)
      << "the flood was read in " << (seen[0].at_ns - written) / 1'000'000 << " ms, without giving way";
}

// A folder standing in for /dev/input: the nodes are fifos, opened by a
// stand-in for the evdev open that refuses while the test says so.
class NodeFolder {
 public:
  explicit NodeFolder(std::set<std::string> refusing = {}) : refusing_(std::move(refusing)) {}

  WatcherOptions options(std::uint64_t retry_ns = 5'000'000'000) {
    WatcherOptions o;
    o.input_root = dir_.path();
    o.access_retry_ns = retry_ns;
    o.open = [this](const std::filesystem::path& node) -> std::expected<UniqueFd, int> {
      std::lock_guard lock(mutex_);
      ++opens_[node.filename().string()];
      if (refusing_.contains(node.filename().string())) return std::unexpected(EACCES);
      // Read and write, so the node never reads as a device gone for want of a writer.
      UniqueFd fd(::open(node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
      if (!fd) return std::unexpected(errno);
      return fd;
    };
    return o;
  }
  // Creates a node; returns its writing end.
  UniqueFd plug(const std::string& name) {
    if (::mkfifo((dir_ / name).c_str(), 0600) != 0) std::abort();
    return UniqueFd(::open((dir_ / name).c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
  }
  void grant(const std::string& name) {
    {
      std::lock_guard lock(mutex_);
      refusing_.erase(name);
    }
    ::chmod((dir_ / name).c_str(), 0640);  // as udev's access list arriving
  }
  int opens(const std::string& name) {
    std::lock_guard lock(mutex_);
    return opens_[name];
  }

 private:
  test::TempDir dir_;
  std::mutex mutex_;
  std::set<std::string> refusing_;
  std::map<std::string, int> opens_;
};

void press(const UniqueFd& node, std::uint16_t code, std::int32_t value) {
  test::write_event(node.get(), 1, code, value);
  test::write_event(node.get(), 0, 0, 0);
}

TEST(TriggerWatcherFollow, DevicePluggedInAfterTheStartIsWatched) {
  NodeFolder folder;
  WatcherRig rig({0, kTrig, 0, 0, false}, 1, folder.options());
  UniqueFd other = folder.plug("mouse0");  // not an event node
  UniqueFd node = folder.plug("event7");
  ASSERT_TRUE(rig.wait_live(2)) << "the new node was not opened";
  EXPECT_EQ(folder.opens("mouse0"), 0);
  press(node, kTrig, 1);
  auto seen = rig.wait_for(1);
  ASSERT_EQ(seen.size(), 1u) << "the new device's trigger did nothing";
  EXPECT_TRUE(seen[0].event.on);
  press(node, kTrig, 0);
  ASSERT_EQ(rig.wait_for(2).size(), 2u);
  EXPECT_EQ(rig.shared().active.load(), 0);
}

// A node made after the discovery but before the watch began is found by
// the first look through the folder.
TEST(TriggerWatcherFollow, NodeMadeBeforeTheWatchIsFound) {
  NodeFolder folder;
  UniqueFd node = folder.plug("event2");
  WatcherRig rig({0, kTrig, 0, 0, false}, 1, folder.options());
  ASSERT_TRUE(rig.wait_live(2));
  press(node, kTrig, 1);
  ASSERT_EQ(rig.wait_for(1).size(), 1u);
}

// udev applies the seat's access rights only after the node exists: the
// first open is refused, a later one works.
TEST(TriggerWatcherFollow, NodeRefusedAtFirstIsTriedAgain) {
  NodeFolder folder({"event8"});
  WatcherRig rig({0, kTrig, 0, 0, false}, 1, folder.options());
  UniqueFd node = folder.plug("event8");
  EXPECT_TRUE(test::eventually([&] { return folder.opens("event8") >= 2; }, 2s))
      << "a refused node was not tried again";
  EXPECT_EQ(rig.watcher().live_device_count(), 1u);
  folder.grant("event8");
  ASSERT_TRUE(rig.wait_live(2));
  press(node, kTrig, 1);
  ASSERT_EQ(rig.wait_for(1).size(), 1u);
}

// A node still refused when its retries end is left alone until the
// wake-up after a suspend looks again; a node already watched is not opened
// twice, and the trigger held before the sleep counts as released.
TEST(TriggerWatcherFollow, ResumeFindsNodesNotYetWatchedAndForgetsTheHeldTrigger) {
  constexpr auto kRetryWindow = 30ms;
  NodeFolder folder({"event9"});
  WatcherRig rig({0, kTrig, 0, 0, false}, 1,
                 folder.options(static_cast<std::uint64_t>(std::chrono::nanoseconds(kRetryWindow).count())));
  UniqueFd watched = folder.plug("event3");
  const auto plugged = std::chrono::steady_clock::now();
  UniqueFd node = folder.plug("event9");
  EXPECT_TRUE(rig.wait_live(2));
  // Past the retry window, and no try between two looks 60 ms apart (a
  // refused node is tried at least every 50 ms while its window lasts).
  int tries = -1;
  EXPECT_TRUE(test::eventually(
      [&] {
        const int now = folder.opens("event9");
        const bool settled = now == tries && std::chrono::steady_clock::now() > plugged + kRetryWindow;
        tries = now;
        return settled;
      },
      5s, 60ms))
      << "still tried 5 s after the node appeared: " << tries << " opens";
  EXPECT_GE(tries, 1) << "the refused node was never tried";
  EXPECT_FALSE(test::eventually([&] { return folder.opens("event9") > tries; }, 100ms, 5ms))
      << "still tried after the retries ended: " << folder.opens("event9") << " opens, " << tries << " before";
  press(watched, kTrig, 1);  // held into the sleep, never released
  ASSERT_EQ(rig.wait_for(1).size(), 1u);
  folder.grant("event9");
  rig.watcher().resume();
  auto seen = rig.wait_for(2);
  ASSERT_EQ(seen.size(), 2u) << "the trigger held before the sleep was not let go";
  EXPECT_EQ(seen[1].event, (TriggerEvent{Kind::Trigger, false, 0}));
  ASSERT_TRUE(rig.wait_live(3)) << "the node was not looked for again";
  EXPECT_EQ(folder.opens("event3"), 1) << "a watched node was opened again";
  press(node, kTrig, 1);
  seen = rig.wait_for(3);
  ASSERT_EQ(seen.size(), 3u) << "the device found after the wake-up does not start the output";
  EXPECT_TRUE(seen[2].event.on);
}

// A device plugged in after another went away takes its free slot; the
// device holding the trigger is still the one whose release counts.
TEST(TriggerWatcherFollow, FreedSlotIsReusedWithoutDisturbingTheHolder) {
  NodeFolder folder;
  WatcherRig rig({0, kTrig, 0, 0, false}, 1, folder.options());
  UniqueFd first = folder.plug("event4");
  EXPECT_TRUE(rig.wait_live(2));
  press(first, kTrig, 1);
  ASSERT_EQ(rig.wait_for(1).size(), 1u);
  rig.unplug(0);  // a bystander goes; the slot is free
  EXPECT_TRUE(rig.wait_live(1));
  EXPECT_EQ(rig.shared().active.load(), 1) << "a bystander's unplug ended the run";
  UniqueFd second = folder.plug("event5");
  ASSERT_TRUE(rig.wait_live(2));
  press(first, kTrig, 0);
  ASSERT_EQ(rig.wait_for(2).size(), 2u);
  press(second, kTrig, 1);
  auto seen = rig.wait_for(3);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_TRUE(seen[2].event.on);
}

TEST(TriggerWatcherSetup, EmptySetFails) {
  auto w = TriggerWatcher::start({}, std::make_shared<WatcherShared>(),
                                 std::make_shared<engine::EngineShared>(engine::EngineSettings{}));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error(),
            "No readable /dev/input/event* devices found. Add your user to the 'input' group (sudo usermod -aG "
            "input $USER) and re-login.");
}

TEST(ApplyTriggerEvent, TapIgnoredWhileActiveOrShuttingDown) {
  engine::EngineShared shared(engine::EngineSettings{});
  std::atomic<bool> emergency{false};
  shared.active.store(1);
  apply_trigger_event(shared, emergency, {Kind::Tap, false, 5});
  EXPECT_EQ(shared.tap.load(), 0);
  shared.active.store(0);
  shared.shutdown.store(1);
  apply_trigger_event(shared, emergency, {Kind::Tap, false, 5});
  EXPECT_EQ(shared.tap.load(), 0);
  shared.shutdown.store(0);
  apply_trigger_event(shared, emergency, {Kind::Tap, false, 5});
  EXPECT_EQ(shared.tap.load(), 1);
  EXPECT_EQ(shared.trigger_time.load(), 5u);
  EXPECT_EQ(shared.t2f_pending.load(), 1);
  // A repeated Trigger(active) changes nothing.
  apply_trigger_event(shared, emergency, {Kind::Trigger, true, 7});
  const auto run = shared.run_id.load();
  apply_trigger_event(shared, emergency, {Kind::Trigger, true, 9});
  EXPECT_EQ(shared.run_id.load(), run);
  EXPECT_EQ(shared.trigger_time.load(), 7u);
  // Emergency stop raises the flag even when nothing runs.
  apply_trigger_event(shared, emergency, {Kind::EmergencyStop, false, 0});
  EXPECT_TRUE(emergency.load());
  EXPECT_EQ(shared.run_id.load(), run + 1);
  emergency.store(false);
  apply_trigger_event(shared, emergency, {Kind::EmergencyStop, false, 0});
  EXPECT_TRUE(emergency.load());
  EXPECT_EQ(shared.run_id.load(), run + 1);
}

}  // namespace
}  // namespace kv::engine
