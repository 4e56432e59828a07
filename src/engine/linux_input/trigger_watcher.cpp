#include "engine/linux_input/trigger_watcher.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include "engine/linux_input/key_names.h"
#include "engine/linux_input/uinput_device.h"
#include "engine/timing/clock.h"

namespace kv::input {

using platform::UniqueFd;

WatcherConfig watcher_config_from(const config::AppConfig& config) {
  WatcherConfig w;
  w.arm_ms = config.arm_ms;
  w.trigger_code = key_code_or(config.trigger, kBtnExtra);
  w.boost_code = key_code_or(config.boost_trigger, 0);
  w.estop_code = key_code_or(config.emergency_stop, 0);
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
      shared.trigger_time.store(event.time_ns != 0 ? event.time_ns : engine::now_ns());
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

bool is_own_device_name(std::string_view name) noexcept {
  return (name.size() >= 10 && name.starts_with("Korvanteth")) || (name.size() >= 9 && name.starts_with("Glimmerhold"));
}

std::vector<UniqueFd> discover_input_devices(const std::filesystem::path& input_root) {
  std::vector<UniqueFd> kept;
  for (int n = 0; n < 64; ++n) {
    const auto path = input_root / fmt::format("event{}", n);
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) continue;
    if (is_own_device_name(read_device_name(fd.get()))) continue;
    unsigned char bits[8] = {};
    const int r = ::ioctl(fd.get(), kEviocgBitEv8, bits);
    if (r <= 0 || (bits[0] & 0x02) == 0) continue;
    kept.push_back(std::move(fd));
  }
  return kept;
}

// ---------------------------------------------------------------------------

struct TriggerWatcher::Inner {
  std::vector<UniqueFd> devices;  // invalid once unplugged
  UniqueFd wake_fd;
  UniqueFd epoll_fd;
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
  std::size_t holder = 0;  // device whose press is holding the trigger
  bool boost_held = false;  // the boost key is down as far as the watcher saw
  WatcherConfig bound;      // the bindings the state above was built under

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

  void handle_key(const WatcherConfig& cfg, std::size_t device, std::uint16_t code, std::int32_t value) {
    if (value == 2) return;  // auto-repeat
    const bool pressed = value == 1;
    const std::uint64_t now = engine::now_ns();

    if (cfg.estop_code != 0 && pressed && code == cfg.estop_code) {
      send({TriggerEvent::Kind::Trigger, false, 0});
      send({TriggerEvent::Kind::EmergencyStop, false, 0});
      toggle_state = false;
      held = false;
      active = false;
      arm_pending = false;
      return;
    }
    if (cfg.boost_code != 0 && code == cfg.boost_code) {
      send({TriggerEvent::Kind::Boost, pressed, 0});
      boost_held = pressed;
    }
    if (code != cfg.trigger_code) return;

    if (cfg.toggle) {
      if (pressed && !held) {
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

  // Whether some watched device reports `code` down right now. Codes beyond
  // the 96-byte key map count as up.
  bool key_down_anywhere(std::uint16_t code) const {
    if (code == 0 || code >= 768) return false;
    for (const UniqueFd& fd : devices) {
      if (!fd) continue;
      unsigned char keys[96] = {};
      if (::ioctl(fd.get(), kEviocgKey96, keys) < 0) continue;
      if ((keys[code / 8] >> (code % 8)) & 1) return true;
    }
    return false;
  }

  // Events were lost: the releases among them may be gone, so the true key
  // state is read back for the boost and the trigger.
  void handle_dropped(const WatcherConfig& cfg) {
    if (boost_held && !key_down_anywhere(cfg.boost_code)) {
      send({TriggerEvent::Kind::Boost, false, 0});
      boost_held = false;
    }
    if (key_down_anywhere(cfg.trigger_code)) return;
    if (!held) return;
    held = false;
    arm_pending = false;
    if (!cfg.toggle && active) {
      send({TriggerEvent::Kind::Trigger, false, 0});
      active = false;
    }
  }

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
    live.fetch_sub(1);
    if (held && holder == index) release_trigger(cfg);
  }

  // Returns false when the device is gone.
  bool drain_device(const WatcherConfig& cfg, std::size_t index) {
    alignas(8) unsigned char buf[1536];
    for (;;) {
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
          handle_dropped(cfg);
        }
      }
      // A short read emptied the queue; anything newer wakes epoll again.
      if (drained) return true;
    }
  }

  void run() {
    epoll_event events[32];
    while (!stop.load()) {
      int timeout_ms = 100;
      if (arm_pending) {
        const std::uint64_t now = engine::now_ns();
        if (now >= arm_deadline) {
          timeout_ms = 0;
        } else {
          const std::uint64_t left = (arm_deadline - now + 999'999) / 1'000'000;
          timeout_ms = static_cast<int>(std::min<std::uint64_t>(left, 50));
        }
      }
      const int ready = ::epoll_wait(epoll_fd.get(), events, 32, timeout_ms);
      const WatcherConfig cfg = config->load();
      follow_rebinding(cfg);

      if (arm_pending && engine::now_ns() >= arm_deadline && held && !active) {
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
        if (tag >= devices.size() || !devices[tag]) continue;
        const bool alive = drain_device(cfg, tag);
        if (!alive || (events[i].events & (EPOLLHUP | EPOLLERR)) != 0) remove_device(cfg, tag);
      }
    }
  }
};

TriggerWatcher::TriggerWatcher(std::unique_ptr<Inner> inner) noexcept : inner_(std::move(inner)) {}
TriggerWatcher::TriggerWatcher(TriggerWatcher&&) noexcept = default;
TriggerWatcher& TriggerWatcher::operator=(TriggerWatcher&& other) noexcept {
  if (this != &other) {
    stop();
    inner_ = std::move(other.inner_);
  }
  return *this;
}
TriggerWatcher::~TriggerWatcher() {
  stop();
}

void TriggerWatcher::stop() noexcept {
  if (!inner_ || !inner_->thread.joinable()) return;
  inner_->stop.store(true);
  const std::uint64_t one = 1;
  (void)::write(inner_->wake_fd.get(), &one, sizeof one);
  inner_->thread.join();
  // The descriptors close with the watcher; only after the join, so the wake
  // write above can never land on a reused descriptor number.
  inner_->devices.clear();
  inner_->epoll_fd.reset();
  inner_->wake_fd.reset();
}

std::size_t TriggerWatcher::device_count() const noexcept {
  return inner_ ? inner_->devices.size() : 0;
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
                                                                 TriggerObserver observer) {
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
  }
  inner->live.store(devices.size());
  inner->devices = std::move(devices);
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
