#include "engine/runtime/trigger_watcher.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <pthread.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "engine/core/key_names.h"
#include "engine/linux_input/uinput_device.h"
#include "engine/runtime/scheduling.h"
#include "platform/clock.h"

namespace kv::input {

using platform::UniqueFd;

WatcherConfig watcher_config_from(const config::AppConfig& config, const engine::Bindings& bindings) {
  WatcherConfig w;
  w.arm_ms = config.arm_ms;
  w.trigger_code = bindings.trigger;
  w.boost_code = bindings.boost;
  w.estop_code = bindings.emergency_stop;
  w.toggle = config.mode == config::TriggerMode::toggle;
  return w;
}

void apply_trigger_event(engine::EngineShared& shared, std::atomic<bool>& emergency, const TriggerEvent& event) {
  // While the session is away or locked the trigger belongs to whoever sits
  // there now: nothing it does starts or boosts the engine. Releases still
  // count, so a trigger let go meanwhile does not fire again on return.
  const bool paused = shared.paused.load() != 0;
  switch (event.kind) {
    case TriggerEvent::Kind::Trigger:
      if (paused && event.on) return;
      (void)shared.set_active(event.on, event.time_ns);
      break;
    case TriggerEvent::Kind::Tap:
      if (paused || shared.shutdown.load() != 0 || shared.active.load() != 0) return;
      shared.trigger_time.store(event.time_ns != 0 ? event.time_ns : platform::now_ns());
      shared.t2f_pending.store(1);
      shared.tap.store(1);
      shared.wake();
      break;
    case TriggerEvent::Kind::Boost:
      if (paused && event.on) return;
      if (shared.boost.exchange(event.on ? 1 : 0) != (event.on ? 1 : 0)) shared.wake();
      break;
    case TriggerEvent::Kind::EmergencyStop:
      if (shared.active.exchange(0) != 0) {
        shared.run_id.fetch_add(1);
        shared.wake();
      }
      emergency.store(true);
      break;
  }
}

namespace {

constexpr std::uint64_t kInotifyTag = kWakeTag - 1;

// Reads of one device in one pass (64 events each): a device that keeps its
// queue full past them is flooding, and the rest waits for the next pass.
constexpr int kMaxReadsPerDrain = 16;

bool is_event_node_name(std::string_view name) {
  if (!name.starts_with("event") || name.size() == 5) return false;
  return std::all_of(name.begin() + 5, name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool key_bit(const unsigned char (&keys)[96], std::uint16_t code) {
  return code != 0 && code < 768 && ((keys[code / 8] >> (code % 8)) & 1) != 0;
}

// A node's identity, to tell a node already watched from a new one.
struct NodeId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const NodeId&) const = default;
};

std::optional<NodeId> node_id_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return NodeId{st.st_dev, st.st_ino};
}

}  // namespace

// ---------------------------------------------------------------------------

struct TriggerWatcher::Inner {
  std::vector<UniqueFd> devices;  // invalid once unplugged; a free slot is reused
  std::vector<UniqueFd> key_fds;  // per slot: where its key map is read (invalid: through the device)
  UniqueFd wake_fd;
  UniqueFd epoll_fd;
  UniqueFd inotify_fd;  // follows the input root; invalid when it cannot
  WatcherOptions options;
  std::size_t started_with = 0;
  std::atomic<bool> rescan_wanted{false};
  std::atomic<bool> resume_wanted{false};

  // New nodes that refused us, tried again until their deadline.
  struct Refused {
    std::string name;
    std::uint64_t deadline = 0;
  };
  std::vector<Refused> refused;
  std::uint64_t next_key_check = 0;
  bool key_check_wanted = false;  // events were lost: the key maps are read after this batch
  bool flooded = false;           // a device still had events queued when its pass ended
  std::shared_ptr<WatcherShared> config;
  std::shared_ptr<engine::EngineShared> shared;
  TriggerObserver observer;
  std::atomic<bool> stop{false};
  std::atomic<bool> emergency{false};
  std::atomic<std::size_t> live{0};
  std::thread thread;

  // Watcher-private state.
  bool toggle_state = false;
  bool held = false;
  bool active = false;
  bool arm_pending = false;
  std::uint64_t arm_deadline = 0;
  std::uint64_t press_time = 0;
  std::size_t holder = 0;   // device whose press is holding the trigger
  bool boost_held = false;  // the boost key is down as far as the watcher saw
  WatcherConfig bound;      // the bindings the state above was built under

  ~Inner() { halt(); }

  // Stops and joins the thread, then closes the descriptors: only after the
  // join, so the wake write can never land on a reused descriptor number.
  void halt() noexcept {
    if (!thread.joinable()) return;
    stop.store(true);
    const std::uint64_t one = 1;
    (void)::write(wake_fd.get(), &one, sizeof one);
    thread.join();
    key_fds.clear();
    devices.clear();
    inotify_fd.reset();
    epoll_fd.reset();
    wake_fd.reset();
  }

  void send(const TriggerEvent& ev) {
    apply_trigger_event(*shared, emergency, ev);
    if (observer) observer(ev);
  }

  void release_trigger(const WatcherConfig& cfg) {
    if (!held) return;
    if (!cfg.toggle) {
      if (active) {
        send({TriggerEvent::Kind::Trigger, false, 0});
      } else if (arm_pending) {
        send({TriggerEvent::Kind::Tap, false, press_time});
      }
      active = false;
    }
    held = false;
    arm_pending = false;
  }

  void emergency_stop() {
    send({TriggerEvent::Kind::Trigger, false, 0});
    send({TriggerEvent::Kind::EmergencyStop, false, 0});
    toggle_state = false;
    held = false;
    active = false;
    arm_pending = false;
  }

  void handle_key(const WatcherConfig& cfg, std::size_t device, std::uint16_t code, std::int32_t value) {
    if (value == 2) return;  // auto-repeat
    const bool pressed = value == 1;
    const std::uint64_t now = platform::now_ns();

    if (cfg.estop_code != 0 && pressed && code == cfg.estop_code) {
      emergency_stop();
      return;
    }
    if (cfg.boost_code != 0 && code == cfg.boost_code) {
      send({TriggerEvent::Kind::Boost, pressed, 0});
      boost_held = pressed;
    }
    if (code != cfg.trigger_code) return;

    if (cfg.toggle) {
      if (pressed && !held) {
        // A toggled run the engine ended by itself (a pause for the session
        // or the focus) counts as toggled off: this press turns it on again.
        if (toggle_state && shared->active.load() == 0) toggle_state = false;
        toggle_state = !toggle_state;
        send({TriggerEvent::Kind::Trigger, toggle_state, now});
        active = toggle_state;
        held = true;
        holder = device;
      } else if (!pressed) {
        held = false;
      }
      return;
    }
    if (pressed) {
      if (held) return;
      if (cfg.arm_ms == 0) {
        send({TriggerEvent::Kind::Trigger, true, now});
        active = true;
      } else {
        press_time = now;
        arm_deadline = now + std::uint64_t{cfg.arm_ms} * 1'000'000;
        arm_pending = true;
      }
      held = true;
      holder = device;
    } else {
      release_trigger(cfg);
    }
  }

  [[nodiscard]] bool firing() const { return held || active || arm_pending; }

  // While the output fires or the boost is held, and after lost events, the
  // keys' real state: a program that grabbed the device (a remapper, `evtest
  // --grab`) keeps every event from us, the release included, but the
  // kernel's key map still shows the key up. The trigger counts on the
  // device that pressed it, the emergency stop and the boost on any. Reading
  // a key map also drops the key events queued on the descriptor it is read
  // through, so it is read through the device's second descriptor, which is
  // never read for events: a press arriving meanwhile stays queued on the
  // watched one. Each device is drained first all the same, so the key map
  // is compared with what its events said. After lost events a device whose
  // key map cannot be read counts as having every key up.
  void check_key_state(const WatcherConfig& cfg, bool events_lost) {
    bool estop_down = false;
    bool boost_down = false;
    bool any_known = events_lost;
    std::optional<bool> trigger_on_holder;
    if (events_lost) trigger_on_holder = false;
    for (std::size_t i = 0; i < devices.size(); ++i) {
      if (!devices[i]) continue;
      if (!drain_device(cfg, i)) {
        remove_device(cfg, i);
        continue;
      }
      unsigned char keys[96] = {};
      const int map_fd = key_fds[i] ? key_fds[i].get() : devices[i].get();
      if (!options.key_map(map_fd, keys)) continue;
      any_known = true;
      estop_down = estop_down || key_bit(keys, cfg.estop_code);
      boost_down = boost_down || key_bit(keys, cfg.boost_code);
      if (i == holder) trigger_on_holder = key_bit(keys, cfg.trigger_code);
    }
    if (estop_down && firing()) {
      emergency_stop();
      return;
    }
    if (any_known && cfg.boost_code != 0 && cfg.boost_code < 768 && boost_down != boost_held) {
      send({TriggerEvent::Kind::Boost, boost_down, 0});
      boost_held = boost_down;
    }
    if (held && cfg.trigger_code < 768 && trigger_on_holder == false) release_trigger(cfg);
  }

  // Adds an opened device to the set, in a free slot when there is one.
  void add_device(UniqueFd fd) {
    std::size_t slot = 0;
    while (slot < devices.size() && devices[slot]) ++slot;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = slot;
    if (::epoll_ctl(epoll_fd.get(), EPOLL_CTL_ADD, fd.get(), &ev) != 0) return;
    UniqueFd map_fd = options.key_map_descriptor ? options.key_map_descriptor(fd.get()) : UniqueFd();
    if (slot == devices.size()) {
      devices.push_back(std::move(fd));
      key_fds.push_back(std::move(map_fd));
    } else {
      devices[slot] = std::move(fd);
      key_fds[slot] = std::move(map_fd);
    }
    live.fetch_add(1);
  }

  bool watched(const NodeId& id) const {
    return std::any_of(devices.begin(), devices.end(),
                       [&](const UniqueFd& fd) { return fd && node_id_of(fd.get()) == id; });
  }

  // Opens a node under the input root unless it is watched already. A node
  // that refuses us is tried again until `retry_until` (0: not at all).
  void try_node(const std::string& name, std::uint64_t retry_until) {
    const auto path = options.input_root / name;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && watched(NodeId{st.st_dev, st.st_ino})) return;
    auto fd = options.open(path);
    if (fd) {
      if (*fd) add_device(std::move(*fd));
      return;
    }
    if ((fd.error() == EACCES || fd.error() == EPERM) && retry_until != 0) {
      const bool known = std::any_of(refused.begin(), refused.end(), [&](const Refused& r) { return r.name == name; });
      if (!known) refused.push_back({name, retry_until});
    }
  }

  void retry_refused(const std::string* only = nullptr) {
    const std::uint64_t now = platform::now_ns();
    std::vector<Refused> again;
    again.swap(refused);
    for (Refused& r : again) {
      if (only != nullptr && r.name != *only) {
        refused.push_back(std::move(r));
        continue;
      }
      if (now >= r.deadline) continue;
      try_node(r.name, r.deadline);
    }
  }

  void read_inotify() {
    alignas(inotify_event) char buf[4096];
    for (;;) {
      const ssize_t n = ::read(inotify_fd.get(), buf, sizeof buf);
      if (n <= 0) return;
      for (ssize_t at = 0; at < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        if ((ev->mask & IN_Q_OVERFLOW) != 0) {
          rescan_wanted.store(true);
          continue;
        }
        if (ev->len == 0) continue;
        const std::string name(ev->name);
        if (!is_event_node_name(name)) continue;
        if ((ev->mask & (IN_CREATE | IN_MOVED_TO)) != 0) {
          try_node(name, platform::now_ns() + options.access_retry_ns);
        } else if ((ev->mask & IN_ATTRIB) != 0) {
          retry_refused(&name);
        }
      }
    }
  }

  void forget_held() {
    if (active) send({TriggerEvent::Kind::Trigger, false, 0});
    if (boost_held) send({TriggerEvent::Kind::Boost, false, 0});
    toggle_state = false;
    held = false;
    active = false;
    arm_pending = false;
    boost_held = false;
  }

  void rescan_nodes() {
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(options.input_root, ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (is_event_node_name(name)) try_node(name, platform::now_ns() + options.access_retry_ns);
    }
  }

  // Events were lost: the releases among them may be gone, so the true key
  // state is read back once this batch is handled. Not here: reading a key
  // map drops what is still queued on that device, so every device is
  // drained first (check_key_state).
  void handle_dropped() { key_check_wanted = true; }

  // A binding changed while its old key was down (or the output latched):
  // that key's release would never be recognised again, leaving the output
  // firing or boosted until the new key went down and up. A rebinding
  // therefore counts as the release of whatever the old binding held, and
  // the output the old trigger started stops.
  void follow_rebinding(const WatcherConfig& cfg) {
    if (cfg.trigger_code != bound.trigger_code || cfg.toggle != bound.toggle) {
      if (active) send({TriggerEvent::Kind::Trigger, false, 0});
      toggle_state = false;
      held = false;
      active = false;
      arm_pending = false;
    }
    if (cfg.boost_code != bound.boost_code && boost_held) {
      send({TriggerEvent::Kind::Boost, false, 0});
      boost_held = false;
    }
    bound = cfg;
  }

  // An unplugged device is dropped from the set so it is never reported ready
  // again; if it was holding the trigger, the trigger counts as released.
  void remove_device(const WatcherConfig& cfg, std::size_t index) {
    (void)::epoll_ctl(epoll_fd.get(), EPOLL_CTL_DEL, devices[index].get(), nullptr);
    devices[index].reset();
    key_fds[index].reset();
    live.fetch_sub(1);
    if (held && holder == index) release_trigger(cfg);
  }

  // Returns false when the device is gone. Reads at most kMaxReadsPerDrain
  // times: what a flooding device has queued beyond that is read in the
  // next pass, after the watcher has let the worker run (flooded).
  bool drain_device(const WatcherConfig& cfg, std::size_t index) {
    alignas(8) unsigned char buf[1536];
    for (int reads = 0;; ++reads) {
      if (reads == kMaxReadsPerDrain) {
        flooded = true;
        return true;
      }
      const ssize_t n = ::read(devices[index].get(), buf, sizeof buf);
      if (n == 0) return false;  // end of stream: the writer went away
      if (n < 0) return !(errno == ENODEV || errno == EBADF);
      const bool drained = static_cast<std::size_t>(n) < sizeof buf;
      const std::size_t count = static_cast<std::size_t>(n) / 24;
      for (std::size_t i = 0; i < count; ++i) {
        std::uint16_t type;
        std::uint16_t code;
        std::int32_t value;
        std::memcpy(&type, buf + i * 24 + 16, 2);
        std::memcpy(&code, buf + i * 24 + 18, 2);
        std::memcpy(&value, buf + i * 24 + 20, 4);
        if (type == kEvKey) {
          handle_key(cfg, index, code, value);
        } else if (type == kEvSyn && code == kSynDropped) {
          handle_dropped();
        }
      }
      // A short read emptied the queue; anything newer wakes epoll again.
      if (drained) return true;
    }
  }

  static int millis_until(std::uint64_t deadline, std::uint64_t now, int cap) {
    if (now >= deadline) return 0;
    return static_cast<int>(
        std::min<std::uint64_t>((deadline - now + 999'999) / 1'000'000, static_cast<std::uint64_t>(cap)));
  }

  // After a flooded pass: sleeps flood_pause_ns (stop still wakes it), so the
  // flood cannot hold the worker's processor.
  void give_way() {
    flooded = false;
    pollfd wake{wake_fd.get(), POLLIN, 0};
    const auto ms = static_cast<int>(std::max<std::uint64_t>(1, (options.flood_pause_ns + 999'999) / 1'000'000));
    (void)::poll(&wake, 1, ms);
  }

  void run() {
    epoll_event events[32];
    while (!stop.load()) {
      if (flooded) give_way();
      int timeout_ms = 100;
      const std::uint64_t before = platform::now_ns();
      if (arm_pending) timeout_ms = millis_until(arm_deadline, before, 50);
      if (firing() || boost_held) timeout_ms = std::min(timeout_ms, millis_until(next_key_check, before, 100));
      if (key_check_wanted) timeout_ms = 0;
      if (!refused.empty()) timeout_ms = std::min(timeout_ms, 50);
      const int ready = ::epoll_wait(epoll_fd.get(), events, 32, timeout_ms);
      const WatcherConfig cfg = config->load();
      follow_rebinding(cfg);

      if (arm_pending && platform::now_ns() >= arm_deadline && held && !active) {
        send({TriggerEvent::Kind::Trigger, true, press_time});
        active = true;
        arm_pending = false;
      }
      for (int i = 0; i < ready; ++i) {
        const std::uint64_t tag = events[i].data.u64;
        if (tag == kWakeTag) {
          std::uint64_t drained;
          while (::read(wake_fd.get(), &drained, sizeof drained) > 0) {
          }
          break;
        }
        if (tag == kInotifyTag) {
          read_inotify();
          continue;
        }
        if (tag >= devices.size() || !devices[tag]) continue;
        const bool alive = drain_device(cfg, tag);
        if (!alive || (events[i].events & (EPOLLHUP | EPOLLERR)) != 0) remove_device(cfg, tag);
      }
      if (!refused.empty()) retry_refused();
      if (resume_wanted.exchange(false)) {
        forget_held();
        rescan_wanted.store(true);
      }
      if (rescan_wanted.exchange(false) && !options.input_root.empty()) rescan_nodes();
      if (firing() || boost_held || key_check_wanted) {
        if (const std::uint64_t now = platform::now_ns(); key_check_wanted || now >= next_key_check) {
          const bool lost = std::exchange(key_check_wanted, false);
          check_key_state(cfg, lost);
          next_key_check = now + options.key_check_ns;
        }
      } else {
        next_key_check = 0;
      }
    }
  }
};

TriggerWatcher::TriggerWatcher(std::unique_ptr<Inner> inner) noexcept : inner_(std::move(inner)) {}
TriggerWatcher::TriggerWatcher(TriggerWatcher&&) noexcept = default;
TriggerWatcher& TriggerWatcher::operator=(TriggerWatcher&&) noexcept = default;
TriggerWatcher::~TriggerWatcher() = default;

void TriggerWatcher::stop() noexcept {
  if (inner_) inner_->halt();
}

void TriggerWatcher::resume() noexcept {
  if (!inner_ || !inner_->thread.joinable()) return;
  inner_->resume_wanted.store(true);
  const std::uint64_t one = 1;
  (void)::write(inner_->wake_fd.get(), &one, sizeof one);
}

std::size_t TriggerWatcher::device_count() const noexcept {
  return inner_ ? inner_->started_with : 0;
}
std::size_t TriggerWatcher::live_device_count() const noexcept {
  return inner_ ? inner_->live.load() : 0;
}
bool TriggerWatcher::take_emergency() noexcept {
  return inner_ && inner_->emergency.exchange(false);
}

std::expected<TriggerWatcher, std::string> TriggerWatcher::start(std::vector<UniqueFd> devices,
                                                                 std::shared_ptr<WatcherShared> config,
                                                                 std::shared_ptr<engine::EngineShared> shared,
                                                                 TriggerObserver observer, WatcherOptions options) {
  if (devices.empty()) {
    return std::unexpected(
        "No readable /dev/input/event* devices found. Add your user to the 'input' group (sudo usermod -aG input "
        "$USER) and re-login.");
  }
  auto inner = std::make_unique<Inner>();
  inner->wake_fd.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!inner->wake_fd) return std::unexpected("Failed to create eventfd for input watcher");
  inner->epoll_fd.reset(::epoll_create1(EPOLL_CLOEXEC));
  if (!inner->epoll_fd) return std::unexpected("Failed to create epoll instance");

  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeTag;
  (void)::epoll_ctl(inner->epoll_fd.get(), EPOLL_CTL_ADD, inner->wake_fd.get(), &ev);
  for (std::size_t i = 0; i < devices.size(); ++i) {
    epoll_event dev{};
    dev.events = EPOLLIN;
    dev.data.u64 = i;
    (void)::epoll_ctl(inner->epoll_fd.get(), EPOLL_CTL_ADD, devices[i].get(), &dev);
    inner->key_fds.push_back(options.key_map_descriptor ? options.key_map_descriptor(devices[i].get()) : UniqueFd());
  }
  // Subscribed before the thread starts, so no node created after the start
  // is missed. Without it the run keeps the devices it started with.
  if (!options.input_root.empty()) {
    UniqueFd ino(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    epoll_event watch{};
    watch.events = EPOLLIN;
    watch.data.u64 = kInotifyTag;
    if (ino && ::inotify_add_watch(ino.get(), options.input_root.c_str(), IN_CREATE | IN_MOVED_TO | IN_ATTRIB) >= 0 &&
        ::epoll_ctl(inner->epoll_fd.get(), EPOLL_CTL_ADD, ino.get(), &watch) == 0) {
      inner->inotify_fd = std::move(ino);
      // A node made between the discovery and the subscription is found by
      // a first look through the folder.
      inner->rescan_wanted.store(true);
    }
  }
  inner->live.store(devices.size());
  inner->started_with = devices.size();
  inner->devices = std::move(devices);
  inner->options = std::move(options);
  inner->bound = config->load();
  inner->config = std::move(config);
  inner->shared = std::move(shared);
  inner->observer = std::move(observer);

  try {
    Inner* raw = inner.get();
    inner->thread = std::thread([raw] {
      (void)::pthread_setname_np(::pthread_self(), "kv-evdev-watch");
      // The trigger reaches the worker through this thread.
      if (raw->shared) (void)engine::watcher_priority_setup(raw->shared->tuning.realtime);
      raw->run();
    });
  } catch (const std::system_error& e) {
    return std::unexpected(fmt::format("Failed to spawn evdev watcher thread: {}", e.what()));
  }
  return TriggerWatcher(std::move(inner));
}

}  // namespace kv::input
