#include "engine/runtime/trigger_watcher.h"

#include <fcntl.h>
#include <fmt/format.h>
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
#include <utility>

#include "engine/core/key_names.h"
#include "engine/linux_input/uinput_device.h"
#include "engine/runtime/scheduling.h"
#include "platform/clock.h"
#include "platform/owned_thread.h"

namespace kv::engine {

using platform::UniqueFd;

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
  bool flooded = false;  // a device still had events queued when its pass ended
  std::shared_ptr<WatcherShared> config;
  std::shared_ptr<engine::EngineShared> shared;
  TriggerObserver observer;
  std::atomic<bool> stop{false};
  std::atomic<bool> emergency{false};
  std::atomic<std::size_t> live{0};
  platform::OwnedThread thread;

  TriggerStep step{WatcherConfig{}, 0};
  std::vector<KeyMapSnapshot> maps;  // the key maps of one check, kept for the next

  ~Inner() { halt(); }

  // Stops and joins the thread, then closes the descriptors: only after the
  // join, so the wake write can never land on a reused descriptor number.
  void halt() noexcept {
    if (!thread.running()) return;
    thread.stop();
    key_fds.clear();
    devices.clear();
    inotify_fd.reset();
    epoll_fd.reset();
    wake_fd.reset();
  }

  void send(const TriggerOutput& out) {
    for (const TriggerEvent& ev : out) {
      apply_trigger_event(*shared, emergency, ev);
      if (observer) observer(ev);
    }
  }

  // Reads every device's key map and hands them to the step. Reading a key
  // map also drops the key events queued on the descriptor it is read
  // through, so it is read through the device's second descriptor, which is
  // never read for events: a press arriving meanwhile stays queued on the
  // watched one. Each device is drained first all the same, so the key map
  // is compared with what its events said.
  void read_key_maps(std::uint64_t now) {
    maps.clear();
    for (std::size_t i = 0; i < devices.size(); ++i) {
      if (!devices[i]) continue;
      if (!drain_device(i)) {
        remove_device(i);
        continue;
      }
      KeyMapSnapshot map{i, {}};
      const int map_fd = key_fds[i] ? key_fds[i].get() : devices[i].get();
      if (options.key_map(map_fd, map.keys)) maps.push_back(map);
    }
    send(step.key_maps(now, maps));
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

  void rescan_nodes() {
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(options.input_root, ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (is_event_node_name(name)) try_node(name, platform::now_ns() + options.access_retry_ns);
    }
  }

  // An unplugged device is dropped from the set so it is never reported ready
  // again.
  void remove_device(std::size_t index) {
    (void)::epoll_ctl(epoll_fd.get(), EPOLL_CTL_DEL, devices[index].get(), nullptr);
    devices[index].reset();
    key_fds[index].reset();
    live.fetch_sub(1);
    send(step.unplugged(index));
  }

  // Returns false when the device is gone. Reads at most kMaxReadsPerDrain
  // times: what a flooding device has queued beyond that is read in the
  // next pass, after the watcher has let the worker run (flooded).
  bool drain_device(std::size_t index) {
    alignas(8) unsigned char buf[1536];
    for (int reads = 0;; ++reads) {
      if (reads == kMaxReadsPerDrain) {
        flooded = true;
        return true;
      }
      const ssize_t n = ::read(devices[index].get(), buf, sizeof buf);
      if (n == 0) return false;  // end of stream: the writer went away
      if (n < 0) return !(errno == ENODEV || errno == EBADF);
      // The events of one read arrived together; the kernel's event time is
      // not used.
      const std::uint64_t now = platform::now_ns();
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
          send(step.key({now, index, code, value}, shared->active.load() != 0));
        } else if (type == kEvSyn && code == kSynDropped) {
          step.lost();
        }
      }
      // A short read emptied the queue; anything newer wakes epoll again.
      if (drained) return true;
    }
  }

  static int millis_until(std::uint64_t deadline, std::uint64_t now, int cap) {
    if (now >= deadline) return 0;
    const std::uint64_t left = deadline - now;
    const std::uint64_t ms = left / 1'000'000 + (left % 1'000'000 != 0 ? 1 : 0);
    return static_cast<int>(std::min<std::uint64_t>(ms, static_cast<std::uint64_t>(cap)));
  }

  // After a flooded pass: sleeps flood_pause_ns (stop still wakes it), so the
  // flood cannot hold the worker's processor.
  void give_way() {
    flooded = false;
    pollfd wake{wake_fd.get(), POLLIN, 0};
    const auto ms = static_cast<int>(std::max<std::uint64_t>(1, (options.flood_pause_ns + 999'999) / 1'000'000));
    (void)::poll(&wake, 1, ms);
  }

  // One pass in the step's order: the bindings, the time, what the devices
  // delivered, a wake-up from a suspend, then the key maps when due. The
  // wait is the step's deadline, a refused node's next try, or 100 ms, so a
  // rebinding is seen within that even without the eventfd.
  void run() {
    epoll_event events[32];
    while (!stop.load()) {
      if (flooded) give_way();
      int timeout_ms = millis_until(step.deadline(), platform::now_ns(), 100);
      if (!refused.empty()) timeout_ms = std::min(timeout_ms, 50);
      const int ready = ::epoll_wait(epoll_fd.get(), events, 32, timeout_ms);
      send(step.rebind(config->load()));
      send(step.advance(platform::now_ns()));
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
        const bool alive = drain_device(tag);
        if (!alive || (events[i].events & (EPOLLHUP | EPOLLERR)) != 0) remove_device(tag);
      }
      if (!refused.empty()) retry_refused();
      if (resume_wanted.exchange(false)) {
        send(step.resume());
        rescan_wanted.store(true);
      }
      if (rescan_wanted.exchange(false) && !options.input_root.empty()) rescan_nodes();
      if (const std::uint64_t now = platform::now_ns(); step.key_check_due(now)) read_key_maps(now);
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
  if (!inner_ || !inner_->thread.running()) return;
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
  inner->step = TriggerStep(config->load(), inner->options.key_check_ns);
  inner->maps.reserve(inner->devices.size());
  inner->config = std::move(config);
  inner->shared = std::move(shared);
  inner->observer = std::move(observer);

  Inner* raw = inner.get();
  auto thread = platform::OwnedThread::start(
      "kv-evdev-watch",
      [raw] {
        // The trigger reaches the worker through this thread.
        if (raw->shared) (void)engine::watcher_priority_setup(raw->shared->tuning.realtime);
        raw->run();
      },
      [raw] {
        raw->stop.store(true);
        const std::uint64_t one = 1;
        (void)::write(raw->wake_fd.get(), &one, sizeof one);
      });
  if (!thread) return std::unexpected(fmt::format("Failed to spawn evdev watcher thread: {}", thread.error()));
  inner->thread = std::move(*thread);
  return TriggerWatcher(std::move(inner));
}

}  // namespace kv::engine
