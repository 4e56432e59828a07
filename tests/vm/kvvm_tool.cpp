// Helper run inside the test virtual machine. It talks to uinput and evdev
// directly (no product code) so that a scenario can tell a broken kernel path
// from a broken program.
//
//   kvvm_tool wait NAME [SECONDS]       until an event node named NAME exists; prints its path
//   kvvm_tool gone NAME [SECONDS]       until no event node is named NAME
//   kvvm_tool count NAME                prints how many event nodes are named NAME
//   kvvm_tool paths NAME                prints the path of every event node named NAME
//   kvvm_tool keys NAME                 prints "down:" and the key codes held on NAME (EVIOCGKEY)
//   kvvm_tool signal PID SIGNAL
//       sends SIGNAL (a number or a name as kill takes it, e.g. KILL) to PID and
//       waits up to 20 s for PID to end; prints "sent <us> ended <us>" (ended
//       "none" when it did not), on CLOCK_MONOTONIC in microseconds. A process
//       has ended once the kernel has closed all its files; the helper runs
//       SCHED_FIFO 80, above the recorder, to see that at once.
//   kvvm_tool record OUT SECONDS NAME...
//       records EV_KEY events of the named devices (attaching to devices that
//       appear later, noting devices that vanish) until SECONDS pass or SIGTERM;
//       creates OUT.ready once the scan has run. Lines in OUT:
//         ev <ms> <name> <code> <value> <us>
//           (<ms> when the recorder read it; <us> the kernel's own time stamp
//           of the event, both counted from the recorder's start)
//         attach <ms> <name>       gone <ms> <name>
//         dropped <ms> <name>      (the kernel dropped events for this reader: SYN_DROPPED)
//         keys <name> <code>...    (key state at the end, one line per device still present)
//         clock <us>               (the start on CLOCK_MONOTONIC, in microseconds: <us> of
//                                   an event plus this is the kernel's own time stamp)
//   kvvm_tool record-grab OUT SECONDS GRABBED NAME...
//       the same, recording GRABBED too and holding an exclusive grab
//       (EVIOCGRAB) on it from the start, as a remapper does; notes
//       "grab <ms> <name>" when the grab is taken.
//   kvvm_tool trigger NAME
//       creates a uinput mouse NAME (buttons, REL_X/REL_Y and keyboard keys 1..247),
//       prints "ready" once its event node exists, then reads commands from
//       standard input: "press CODE", "release CODE", "tap CODE", "move DX"
//       (REL_X by DX, for a compositor that picks pointer focus on motion); destroys the
//       device at end of input.
//   kvvm_tool kmod-hold NODE [FIELD=VALUE...]
//       opens NODE read-write, sends one 56-byte parameter record (rate 100,
//       trigger BTN_EXTRA, KEY_F + BTN_LEFT, armed; fields overridden by the
//       arguments), prints "set", then keeps the node open until end of input
//       and closes it without disarming.
//   kvvm_tool kmod-churn NODE SECONDS [NAME...]
//     opens, reads and closes the node (and the named devices) in a loop
//   kvvm_tool kmod-owner NODE
//     checks that one file at a time owns the engine (prints "owner ok")
//   kvvm_tool kmod-info NODE
//       prints one line with the counters of KV_IOC_INFO (read, so cleared).
//   kvvm_tool kmod-disarm NODE
//       arms the module (KEY_F alone, raw, 100/s, trigger BTN_EXTRA), prints
//       "armed", waits for a line on standard input (the trigger is held by
//       then), and sends a disarming record whose other fields are all out of
//       range; checks that it is accepted, that the run stopped and that no
//       press follows; prints "disarm ok".
//   kvvm_tool device NAME KIND
//       creates a uinput device NAME of one KIND: "joystick" (trigger and
//       thumb buttons, two axes), "touchpad" (BTN_LEFT, touch and finger
//       buttons, absolute axes), "hotkeys" (power, sleep, brightness keys),
//       "keyboard" (Esc to Right Shift) or "macropad" (F13 to F24 alone);
//       prints "ready" once its event node exists, then plays the commands
//       of "trigger" from standard input and keeps the device until its end.
//   kvvm_tool kmod-hostile NODE COUNT SEED
//       checks every field's boundaries, then sends COUNT random records,
//       sizes and request numbers; fails on an answer other than 0, EINVAL,
//       ENOTTY, EFAULT or EBADF, or when a boundary case is judged wrongly.
//   kvvm_tool stall-read OUT STALL_MS SECONDS NAME...
//       a reader that falls behind: opens the named devices, creates
//       OUT.ready, waits for the first event on any of them, then reads
//       nothing for STALL_MS while their events pile up in evdev's buffer
//       for this reader, then reads everything until SECONDS pass or SIGTERM.
//       Lines in OUT: "ev <ms> <name> <code> <value>" and "dropped <ms> <name>"
//       as record writes them, and "stall <from-ms> <to-ms>".

#include <linux/input.h>
#include <linux/uinput.h>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd = o.fd;
      o.fd = -1;
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

std::string device_name(int fd) {
  char buf[256] = {};
  if (::ioctl(fd, EVIOCGNAME(sizeof buf - 1), buf) < 0) return {};
  return buf;
}

struct Node {
  std::string path;
  Fd fd;
};

// Every /dev/input/event* node whose name is `name`, opened non-blocking.
std::vector<Node> open_named(const std::string& name) {
  std::vector<Node> found;
  for (int i = 0; i < 64; ++i) {
    std::string path = "/dev/input/event" + std::to_string(i);
    Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (fd.fd < 0) continue;
    if (device_name(fd.fd) == name) found.push_back({path, std::move(fd)});
  }
  return found;
}

std::vector<int> keys_down(int fd) {
  unsigned char bits[KEY_MAX / 8 + 1] = {};
  std::vector<int> down;
  if (::ioctl(fd, EVIOCGKEY(sizeof bits), bits) < 0) return down;
  for (int code = 0; code <= KEY_MAX; ++code)
    if (bits[code / 8] & (1u << (code % 8))) down.push_back(code);
  return down;
}

double seconds_arg(const char* text, double fallback) {
  if (!text) return fallback;
  char* end = nullptr;
  double v = std::strtod(text, &end);
  return (end && *end == '\0' && v >= 0) ? v : fallback;
}

int cmd_wait(const std::string& name, double seconds, bool want_present) {
  auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    auto nodes = open_named(name);
    if (want_present && !nodes.empty()) {
      std::cout << nodes.front().path << "\n";
      return 0;
    }
    if (!want_present && nodes.empty()) return 0;
    if (Clock::now() >= deadline) {
      std::cerr << "kvvm_tool: device \"" << name << "\" "
                << (want_present ? "did not appear" : "is still present") << " after " << seconds
                << " s\n";
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

int cmd_keys(const std::string& name) {
  auto nodes = open_named(name);
  if (nodes.empty()) {
    std::cerr << "kvvm_tool: no device \"" << name << "\"\n";
    return 1;
  }
  std::cout << "down:";
  for (int code : keys_down(nodes.front().fd.fd)) std::cout << ' ' << code;
  std::cout << "\n";
  return 0;
}

// The recording OUT, line-buffered, for a reader that runs SCHED_FIFO 70: the
// engine's worker runs SCHED_FIFO 60 on the guest's only CPU; above it, the
// reader drains evdev's per-reader buffer before it overflows.
std::FILE* open_recording(const std::string& out_path) {
  std::FILE* out = std::fopen(out_path.c_str(), "w");
  if (!out) {
    std::cerr << "kvvm_tool: cannot write " << out_path << ": " << std::strerror(errno) << "\n";
    return nullptr;
  }
  std::setvbuf(out, nullptr, _IOLBF, 0);
  sched_param param = {};
  param.sched_priority = 70;
  if (::sched_setscheduler(0, SCHED_FIFO, &param) != 0)
    std::fprintf(out, "note real-time priority refused: %s\n", std::strerror(errno));
  return out;
}

int cmd_record(const std::string& out_path, double seconds, const std::vector<std::string>& names,
               const std::string& grab = {}) {
  std::FILE* out = open_recording(out_path);
  if (!out) return 1;
  const auto start = Clock::now();
  timespec start_ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &start_ts);
  std::fprintf(out, "clock %lld\n",
               static_cast<long long>(start_ts.tv_sec) * 1000000LL + start_ts.tv_nsec / 1000);
  auto event_us = [&](const input_event& e) {
    return (static_cast<long long>(e.input_event_sec) - start_ts.tv_sec) * 1000000LL +
           static_cast<long long>(e.input_event_usec) - start_ts.tv_nsec / 1000;
  };
  auto ms = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  };
  std::set<std::string> wanted(names.begin(), names.end());
  std::map<std::string, Node> attached;  // by device name
  auto scan = [&] {
    for (const auto& name : wanted) {
      if (attached.contains(name)) continue;
      std::vector<Node> nodes;
      if (name.starts_with("/dev/input/")) {
        Fd fd(::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        if (fd.fd >= 0) nodes.push_back({name, std::move(fd)});
      } else {
        nodes = open_named(name);
      }
      if (nodes.empty()) continue;
      // Event time stamps on the clock the recorder counts with.
      int clock_id = CLOCK_MONOTONIC;
      (void)::ioctl(nodes.front().fd.fd, EVIOCSCLOCKID, &clock_id);
      // Held as a remapper holds it: from here on nobody else reads its events.
      if (name == grab && ::ioctl(nodes.front().fd.fd, EVIOCGRAB, 1) == 0)
        std::fprintf(out, "grab %lld %s\n", static_cast<long long>(ms()), name.c_str());
      std::fprintf(out, "attach %lld %s\n", static_cast<long long>(ms()), name.c_str());
      attached.emplace(name, std::move(nodes.front()));
    }
  };
  scan();
  {
    std::string ready = out_path + ".ready";
    std::FILE* r = std::fopen(ready.c_str(), "w");
    if (r) std::fclose(r);
  }
  auto deadline = start + std::chrono::duration<double>(seconds);
  auto next_scan = Clock::now();
  while (!g_stop && Clock::now() < deadline) {
    if (Clock::now() >= next_scan) {
      scan();
      next_scan = Clock::now() + std::chrono::milliseconds(50);
    }
    std::vector<pollfd> fds;
    std::vector<std::string> order;
    for (auto& [name, node] : attached) {
      fds.push_back({node.fd.fd, POLLIN, 0});
      order.push_back(name);
    }
    int n = ::poll(fds.data(), fds.size(), 20);
    if (n <= 0) continue;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (!fds[i].revents) continue;
      const std::string& name = order[i];
      bool vanished = false;
      for (;;) {
        input_event ev[64];
        ssize_t got = ::read(fds[i].fd, ev, sizeof ev);
        if (got < 0 && errno == ENODEV) vanished = true;
        if (got <= 0) break;
        for (ssize_t k = 0; k < got / static_cast<ssize_t>(sizeof(input_event)); ++k) {
          if (ev[k].type == EV_KEY)
            std::fprintf(out, "ev %lld %s %u %d %lld\n", static_cast<long long>(ms()), name.c_str(),
                         ev[k].code, ev[k].value, event_us(ev[k]));
          else if (ev[k].type == EV_SYN && ev[k].code == SYN_DROPPED)
            std::fprintf(out, "dropped %lld %s\n", static_cast<long long>(ms()), name.c_str());
        }
      }
      if (vanished || (fds[i].revents & (POLLHUP | POLLERR))) {
        std::fprintf(out, "gone %lld %s\n", static_cast<long long>(ms()), name.c_str());
        attached.erase(name);
      }
    }
  }
  for (auto& [name, node] : attached) {
    std::fprintf(out, "keys %s", name.c_str());
    for (int code : keys_down(node.fd.fd)) std::fprintf(out, " %d", code);
    std::fprintf(out, "\n");
  }
  std::fclose(out);
  return 0;
}

bool emit(int fd, int type, int code, int value) {
  input_event ev[2] = {};
  ev[0].type = static_cast<__u16>(type);
  ev[0].code = static_cast<__u16>(code);
  ev[0].value = value;
  ev[1].type = EV_SYN;
  ev[1].code = SYN_REPORT;
  return ::write(fd, ev, sizeof ev) == static_cast<ssize_t>(sizeof ev);
}

// Reads "press CODE", "release CODE", "tap CODE" and "move DX" from standard
// input until its end and plays them on the uinput device fd; 1 when a
// command was unknown or a write failed.
int serve_commands(int fd) {
  std::string verb;
  int code = 0;
  int status = 0;
  while (std::cin >> verb >> code) {
    bool sent = true;
    if (verb == "press") {
      sent = emit(fd, EV_KEY, code, 1);
    } else if (verb == "release") {
      sent = emit(fd, EV_KEY, code, 0);
    } else if (verb == "tap") {
      sent = emit(fd, EV_KEY, code, 1) && emit(fd, EV_KEY, code, 0);
    } else if (verb == "move") {
      sent = emit(fd, EV_REL, REL_X, code);
    } else {
      std::cerr << "kvvm_tool: unknown command " << verb << "\n";
      status = 1;
      continue;
    }
    if (!sent) {
      std::cerr << "kvvm_tool: write to uinput failed: " << std::strerror(errno) << "\n";
      status = 1;
    }
  }
  return status;
}

int cmd_trigger(const std::string& name) {
  Fd ui(::open("/dev/uinput", O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  if (ui.fd < 0) {
    std::cerr << "kvvm_tool: cannot open /dev/uinput: " << std::strerror(errno) << "\n";
    return 1;
  }
  bool ok = ::ioctl(ui.fd, UI_SET_EVBIT, EV_KEY) == 0 && ::ioctl(ui.fd, UI_SET_EVBIT, EV_REL) == 0 &&
            ::ioctl(ui.fd, UI_SET_EVBIT, EV_SYN) == 0 && ::ioctl(ui.fd, UI_SET_RELBIT, REL_X) == 0 &&
            ::ioctl(ui.fd, UI_SET_RELBIT, REL_Y) == 0;
  for (int code = 1; ok && code <= 247; ++code) ok = ::ioctl(ui.fd, UI_SET_KEYBIT, code) == 0;
  for (int code = BTN_LEFT; ok && code <= BTN_TASK; ++code)
    ok = ::ioctl(ui.fd, UI_SET_KEYBIT, code) == 0;
  uinput_setup setup = {};
  setup.id.bustype = BUS_USB;
  setup.id.vendor = 0x1209;
  setup.id.product = 0x7777;
  std::snprintf(setup.name, sizeof setup.name, "%s", name.c_str());
  ok = ok && ::ioctl(ui.fd, UI_DEV_SETUP, &setup) == 0 && ::ioctl(ui.fd, UI_DEV_CREATE) == 0;
  if (!ok) {
    std::cerr << "kvvm_tool: creating the trigger device failed: " << std::strerror(errno) << "\n";
    return 1;
  }
  if (cmd_wait(name, 10.0, true) != 0) return 1;
  std::cout << "ready" << std::endl;
  const int status = serve_commands(ui.fd);
  ::ioctl(ui.fd, UI_DEV_DESTROY);
  return status;
}


// The module's records, spelt out here so that the helper shares no code with
// the program it checks.
struct KmodParams {
  std::uint32_t rate, hold_us, min_gap_us, arm_us, tap_us, ramp_start, ramp_ms, fps, edges_per_frame;
  std::uint16_t primary, secondary, trigger, boost, estop, reserved0;
  std::uint8_t mode, profile, dual, flags, wave_burst, wave_flush;
  std::uint16_t reserved1;
};
static_assert(sizeof(KmodParams) == 56);
struct KmodInfo {
  std::uint64_t primary, secondary, max_jitter, jitter_sum, jitter_samples, t2f, t2f_min, missed, reserved0;
  std::uint32_t active, reserved1, reserved2, version;
};
static_assert(sizeof(KmodInfo) == 88);

constexpr unsigned long kIocSet = 0x400C6B01;
constexpr unsigned long kIocStats = 0x80106B02;
constexpr unsigned long kIocSetV2 = 0x40386B03;
constexpr unsigned long kIocInfo = 0x80586B04;

KmodParams kmod_defaults() {
  KmodParams p{};
  p.rate = 100;
  p.min_gap_us = 1200;
  p.tap_us = 16000;
  p.ramp_start = 45;
  p.ramp_ms = 350;
  p.fps = 240;
  p.edges_per_frame = 1;
  p.primary = KEY_F;
  p.secondary = BTN_LEFT;
  p.trigger = BTN_EXTRA;
  p.estop = KEY_PAUSE;
  p.profile = 4;  // raw
  p.dual = 1;
  p.flags = 1 | 2 | 4;
  p.wave_burst = 3;
  p.wave_flush = 33;
  return p;
}

// Field names as the arguments of kmod-hold use them, with their setters.
bool set_field(KmodParams& p, const std::string& name, unsigned long v) {
  const std::map<std::string, std::function<void(unsigned long)>> fields = {
      {"rate", [&](unsigned long x) { p.rate = static_cast<std::uint32_t>(x); }},
      {"hold_us", [&](unsigned long x) { p.hold_us = static_cast<std::uint32_t>(x); }},
      {"arm_us", [&](unsigned long x) { p.arm_us = static_cast<std::uint32_t>(x); }},
      {"tap_us", [&](unsigned long x) { p.tap_us = static_cast<std::uint32_t>(x); }},
      {"ramp_start", [&](unsigned long x) { p.ramp_start = static_cast<std::uint32_t>(x); }},
      {"ramp_ms", [&](unsigned long x) { p.ramp_ms = static_cast<std::uint32_t>(x); }},
      {"fps", [&](unsigned long x) { p.fps = static_cast<std::uint32_t>(x); }},
      {"primary", [&](unsigned long x) { p.primary = static_cast<std::uint16_t>(x); }},
      {"secondary", [&](unsigned long x) { p.secondary = static_cast<std::uint16_t>(x); }},
      {"trigger", [&](unsigned long x) { p.trigger = static_cast<std::uint16_t>(x); }},
      {"boost", [&](unsigned long x) { p.boost = static_cast<std::uint16_t>(x); }},
      {"estop", [&](unsigned long x) { p.estop = static_cast<std::uint16_t>(x); }},
      {"mode", [&](unsigned long x) { p.mode = static_cast<std::uint8_t>(x); }},
      {"profile", [&](unsigned long x) { p.profile = static_cast<std::uint8_t>(x); }},
      {"dual", [&](unsigned long x) { p.dual = static_cast<std::uint8_t>(x); }},
      {"flags", [&](unsigned long x) { p.flags = static_cast<std::uint8_t>(x); }},
      {"edges_per_frame", [&](unsigned long x) { p.edges_per_frame = static_cast<std::uint32_t>(x); }},
      {"wave_burst", [&](unsigned long x) { p.wave_burst = static_cast<std::uint8_t>(x); }},
      {"wave_flush", [&](unsigned long x) { p.wave_flush = static_cast<std::uint8_t>(x); }},
  };
  const auto it = fields.find(name);
  if (it == fields.end()) return false;
  it->second(v);
  return true;
}

int cmd_kmod_hold(const char* node, int argc, char** argv) {
  KmodParams p = kmod_defaults();
  for (int i = 0; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto eq = arg.find('=');
    if (eq == std::string::npos || !set_field(p, arg.substr(0, eq), std::stoul(arg.substr(eq + 1), nullptr, 0))) {
      std::cerr << "kvvm_tool: bad field " << arg << "\n";
      return 2;
    }
  }
  Fd fd(::open(node, O_RDWR | O_CLOEXEC));
  if (fd.fd < 0) {
    std::cerr << "kvvm_tool: open " << node << ": " << std::strerror(errno) << "\n";
    return 1;
  }
  if (::ioctl(fd.fd, kIocSetV2, &p) != 0) {
    std::cerr << "kvvm_tool: KV_IOC_SET_V2: " << std::strerror(errno) << "\n";
    return 1;
  }
  std::cout << "set" << std::endl;
  char buf[64];
  while (::read(0, buf, sizeof buf) > 0) {
  }
  return 0;  // closing the node is the point
}

int cmd_kmod_info(const char* node) {
  Fd fd(::open(node, O_RDONLY | O_CLOEXEC));
  KmodInfo info{};
  if (fd.fd < 0 || ::ioctl(fd.fd, kIocInfo, &info) != 0) {
    std::cerr << "kvvm_tool: KV_IOC_INFO on " << node << ": " << std::strerror(errno) << "\n";
    return 1;
  }
  std::printf("info primary=%llu secondary=%llu max_jitter_ns=%llu jitter_sum_ns=%llu samples=%llu "
              "t2f_ns=%llu t2f_min_ns=%llu missed=%llu active=%u version=%u\n",
              static_cast<unsigned long long>(info.primary), static_cast<unsigned long long>(info.secondary),
              static_cast<unsigned long long>(info.max_jitter), static_cast<unsigned long long>(info.jitter_sum),
              static_cast<unsigned long long>(info.jitter_samples), static_cast<unsigned long long>(info.t2f),
              static_cast<unsigned long long>(info.t2f_min), static_cast<unsigned long long>(info.missed),
              info.active, info.version);
  return 0;
}

struct Boundary {
  const char* field;
  unsigned long value;
  bool accepted;
};

// Each field just inside and just outside the range the module promises.
constexpr Boundary kBoundaries[] = {
    {"rate", 0, false},          {"rate", 1, true},          {"rate", 10000, true},
    {"rate", 10001, false},      {"rate", 50000, false},     {"rate", 0xFFFFFFFF, false},
    {"hold_us", 0, true},        {"hold_us", 1, false},      {"hold_us", 49, false},
    {"hold_us", 50, true},       {"hold_us", 1000000, true},
    {"hold_us", 1000001, false}, {"arm_us", 10000000, true},  {"arm_us", 10000001, false},
    {"tap_us", 1000001, false},  {"ramp_ms", 60001, false},   {"ramp_start", 10000, true},
    {"ramp_start", 10001, false},
    {"fps", 29, false},          {"fps", 30, true},          {"fps", 1000, true},
    {"fps", 1001, false},        {"primary", 0, false},      {"primary", 1, true},
    {"primary", KEY_PAUSE, true}, {"primary", KEY_DELETE, true}, {"primary", KEY_POWER, false},
    {"primary", KEY_SYSRQ, false}, {"primary", KEY_SLEEP, false}, {"primary", 255, false},
    {"primary", 256, false},     {"secondary", KEY_POWER, false}, {"primary", BTN_RIGHT, true},
    {"primary", BTN_TASK, true}, {"primary", BTN_TASK + 1, false}, {"secondary", 0x2FF, false},
    {"trigger", KEY_MAX, true},  {"trigger", KEY_MAX + 1, false}, {"boost", 0xFFFF, false},
    {"estop", KEY_MAX + 1, false}, {"mode", 1, true},         {"mode", 2, false},
    {"profile", 6, true},        {"profile", 7, false},      {"dual", 2, false},
    {"flags", 7, true},          {"flags", 9, true},         {"flags", 15, true},
    {"flags", 0x11, false},      {"flags", 0x81, false},
    // Unknown bits without the armed flag: a disarm, never refused.
    {"flags", 8, true},          {"flags", 0x10, true},      {"flags", 0x80, true},
    // Keys that cannot be told apart: the stop key as the trigger, one key on both channels.
    {"estop", BTN_EXTRA, false}, {"primary", BTN_LEFT, false}, {"estop", 0, true},
};

int cmd_kmod_hostile(const char* node, unsigned long count, unsigned long seed) {
  Fd fd(::open(node, O_RDWR | O_CLOEXEC));
  if (fd.fd < 0) {
    std::cerr << "kvvm_tool: open " << node << ": " << std::strerror(errno) << "\n";
    return 1;
  }
  int status = 0;
  for (const Boundary& b : kBoundaries) {
    KmodParams p = kmod_defaults();
    p.flags = 1;  // armed, never started: nothing here should fire by itself
    (void)set_field(p, b.field, b.value);
    const int r = ::ioctl(fd.fd, kIocSetV2, &p);
    // Another process may own the engine: EBUSY means the record passed the checks.
    const bool ok = r == 0 || errno == EBUSY;
    if (ok != b.accepted || (!ok && errno != EINVAL)) {
      std::cerr << "kvvm_tool: " << b.field << "=" << b.value << " gave " << (ok ? "success" : std::strerror(errno))
                << ", expected " << (b.accepted ? "success" : "EINVAL") << "\n";
      status = 1;
    }
  }
  KmodParams reserved = kmod_defaults();
  reserved.reserved0 = 1;
  if (::ioctl(fd.fd, kIocSetV2, &reserved) == 0 || errno != EINVAL) {
    std::cerr << "kvvm_tool: a record with reserved bits set was not refused with EINVAL\n";
    status = 1;
  }
  if (::ioctl(fd.fd, 0x6B99, nullptr) == 0 || errno != ENOTTY) {
    std::cerr << "kvvm_tool: an unknown request was not refused with ENOTTY\n";
    status = 1;
  }
  if (::ioctl(fd.fd, kIocSetV2, reinterpret_cast<void*>(16)) == 0 || errno != EFAULT) {
    std::cerr << "kvvm_tool: a record at a bad address was not refused with EFAULT\n";
    status = 1;
  }

  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  auto next = [&x] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  std::map<std::string, unsigned long> seen;
  alignas(16) unsigned char buf[256];
  for (unsigned long i = 0; i < count; ++i) {
    for (unsigned char& c : buf) c = static_cast<unsigned char>(next());
    const unsigned kind = static_cast<unsigned>(next() % 8);
    unsigned long req;
    switch (kind) {
      case 0: req = kIocSetV2; break;
      case 1: req = kIocSet; break;
      case 2: req = kIocStats; break;
      case 3: req = kIocInfo; break;
      case 4: {  // a plausible record with one field at a random value
        KmodParams p = kmod_defaults();
        p.flags = static_cast<std::uint8_t>(next() % 16);
        static const char* names[] = {"rate", "hold_us", "arm_us", "tap_us", "ramp_ms", "fps", "primary",
                                      "secondary", "trigger", "mode", "profile", "dual"};
        (void)set_field(p, names[next() % std::size(names)], next() % 4 ? next() % 70000 : next());
        std::memcpy(buf, &p, sizeof p);
        req = kIocSetV2;
        break;
      }
      case 5:  // the right number with another size or direction
        req = (next() & 0xC0000000ul) | ((next() % 256) << 16) | 0x6B00 | (1 + next() % 4);
        break;
      case 6:  // another request of this type
        req = (next() & 0xFFFF0000ul) | 0x6B00 | (next() % 256);
        break;
      default:
        req = next() & 0xFFFFFFFFul;
        break;
    }
    void* arg = (next() % 16 == 0) ? reinterpret_cast<void*>(next() % 4096) : buf;
    const int r = ::ioctl(fd.fd, req, arg);
    const int e = r == 0 ? 0 : errno;
    if (r != 0 && e != EINVAL && e != ENOTTY && e != EFAULT && e != EBADF && e != EBUSY) {
      std::cerr << "kvvm_tool: request 0x" << std::hex << req << std::dec << " gave " << std::strerror(e) << "\n";
      status = 1;
    }
    ++seen[r == 0 ? "ok" : std::strerror(e)];
  }
  // Leave nothing armed behind.
  KmodParams off = kmod_defaults();
  off.flags = 0;
  off.trigger = 0;
  if (::ioctl(fd.fd, kIocSetV2, &off) != 0 && errno != EBUSY) {
    std::cerr << "kvvm_tool: the final disarm was refused: " << std::strerror(errno) << "\n";
    status = 1;
  }
  std::cout << "hostile";
  for (const auto& [what, n] : seen) std::cout << " [" << what << "]=" << n;
  std::cout << "\n";
  return status;
}

// One owner: the first arming record claims the engine for its file, every
// other file gets EBUSY until the owner disarms or closes; a read-only file
// can read the counters and nothing else.
int cmd_kmod_owner(const char* node) {
  Fd a(::open(node, O_RDWR | O_CLOEXEC));
  std::optional<Fd> b(std::in_place, ::open(node, O_RDWR | O_CLOEXEC));
  Fd ro(::open(node, O_RDONLY | O_CLOEXEC));
  if (a.fd < 0 || b->fd < 0 || ro.fd < 0) {
    std::cerr << "kvvm_tool: open " << node << ": " << std::strerror(errno) << "\n";
    return 1;
  }
  KmodParams armed = kmod_defaults();
  armed.flags = 1 | 4;
  KmodParams off = kmod_defaults();
  off.flags = 0;
  off.trigger = 0;
  struct KmodParamsV1 {
    std::uint32_t rate, hold_us;
    std::uint16_t primary, reserved;
  } v1{100, 0, KEY_F, 0};
  static_assert(sizeof(KmodParamsV1) == 12);
  KmodInfo info{};
  int status = 0;
  auto expect = [&status](const char* what, int r, int want_errno) {
    const int got = r == 0 ? 0 : errno;
    if (got != want_errno) {
      std::cerr << "kvvm_tool: " << what << " gave " << (got ? std::strerror(got) : "success") << ", expected "
                << (want_errno ? std::strerror(want_errno) : "success") << "\n";
      status = 1;
    }
  };
  expect("the first arming record", ::ioctl(a.fd, kIocSetV2, &armed), 0);
  expect("an arming record from a second file", ::ioctl(b->fd, kIocSetV2, &armed), EBUSY);
  expect("a disarming record from a second file", ::ioctl(b->fd, kIocSetV2, &off), EBUSY);
  expect("a version-1 record from a second file", ::ioctl(b->fd, kIocSet, &v1), EBUSY);
  expect("a record from a read-only file", ::ioctl(ro.fd, kIocSetV2, &armed), EBADF);
  expect("KV_IOC_INFO from a read-only file", ::ioctl(ro.fd, kIocInfo, &info), 0);
  expect("KV_IOC_INFO from a second file", ::ioctl(b->fd, kIocInfo, &info), 0);
  expect("a live change from the owner", ::ioctl(a.fd, kIocSetV2, &armed), 0);
  expect("the owner's disarming record", ::ioctl(a.fd, kIocSetV2, &off), 0);
  expect("an arming record once the owner disarmed", ::ioctl(b->fd, kIocSetV2, &armed), 0);
  expect("the first owner arming again", ::ioctl(a.fd, kIocSetV2, &armed), EBUSY);
  b.reset();  // the second owner closes
  expect("an arming record once the owner closed", ::ioctl(a.fd, kIocSetV2, &armed), 0);
  expect("the last disarm", ::ioctl(a.fd, kIocSetV2, &off), 0);
  if (status == 0) std::cout << "owner ok\n";
  return status;
}

// For SECONDS: opens the node (read-only and read-write in turn), reads its
// counters and closes it; between rounds, for 50 ms, reads the key state of
// the named input devices and drains their events as fast as it can, so that
// the engine's emitting contends with readers of both (the input core's
// event lock and evdev's buffer lock). Prints "churn N rounds, M device reads".
int cmd_kmod_churn(const char* node, double seconds, const std::vector<std::string>& names) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  std::vector<Node> devices;
  for (const auto& name : names) {
    for (auto& dev : open_named(name)) devices.push_back(std::move(dev));
  }
  unsigned long rounds = 0, reads = 0;
  while (std::chrono::steady_clock::now() < end) {
    Fd fd(::open(node, ((rounds & 1) ? O_RDWR : O_RDONLY) | O_CLOEXEC));
    KmodInfo info{};
    if (fd.fd < 0 || ::ioctl(fd.fd, kIocInfo, &info) != 0) {
      std::cerr << "kvvm_tool: KV_IOC_INFO on " << node << " in round " << rounds << ": " << std::strerror(errno)
                << "\n";
      return 1;
    }
    fd.reset();
    const auto burst_end = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
    while (!devices.empty() && std::chrono::steady_clock::now() < burst_end) {
      for (auto& dev : devices) {
        (void)keys_down(dev.fd.fd);
        input_event ev[64];
        (void)::read(dev.fd.fd, ev, sizeof ev);
        ++reads;
      }
    }
    ++rounds;
  }
  std::cout << "churn " << rounds << " rounds, " << reads << " device reads\n";
  return 0;
}

// kvvm_tool keybits NAME: prints the key codes the device named NAME
// declares (EVIOCGBIT of EV_KEY), in increasing order on one line.
int cmd_keybits(const std::string& name) {
  auto nodes = open_named(name);
  if (nodes.empty()) {
    std::cerr << "no device named " << name << "\n";
    return 1;
  }
  unsigned char bits[KEY_MAX / 8 + 1] = {};
  if (::ioctl(nodes.front().fd.fd, EVIOCGBIT(EV_KEY, sizeof bits), bits) < 0) {
    std::cerr << "EVIOCGBIT(EV_KEY): " << std::strerror(errno) << "\n";
    return 1;
  }
  std::string line;
  for (int code = 0; code <= KEY_MAX; ++code) {
    if (bits[code / 8] & (1u << (code % 8))) line += (line.empty() ? "" : " ") + std::to_string(code);
  }
  std::cout << line << "\n";
  return 0;
}

// kvvm_tool keeper-ask SOCKET BYTE: one request to the keeper at SOCKET;
// prints the reply byte ("none" when the keeper closed without one),
// followed by " fd" when a descriptor came with it.
int cmd_keeper_ask(const std::string& socket_path, const std::string& request) {
  Fd conn(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  if (conn.fd < 0 || request.size() != 1 || socket_path.size() >= sizeof addr.sun_path) return 2;
  std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.size() + 1);
  if (::connect(conn.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    std::cerr << "connect " << socket_path << ": " << std::strerror(errno) << "\n";
    return 1;
  }
  timeval tv = {5, 0};
  ::setsockopt(conn.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::send(conn.fd, request.data(), 1, MSG_NOSIGNAL) != 1) return 1;
  char data = 0;
  iovec iov = {&data, 1};
  alignas(cmsghdr) unsigned char control[64] = {};
  msghdr msg = {};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  const ssize_t n = ::recvmsg(conn.fd, &msg, MSG_CMSG_CLOEXEC);
  bool got_fd = false;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); n >= 0 && c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    int fd = -1;
    std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
    if (fd >= 0) {
      got_fd = true;
      ::close(fd);
    }
  }
  std::cout << (n == 1 ? std::string(1, data) : std::string("none")) << (got_fd ? " fd" : "") << "\n";
  return 0;
}

int cmd_kmod_disarm(const char* node) {
  Fd fd(::open(node, O_RDWR | O_CLOEXEC));
  if (fd.fd < 0) {
    std::cerr << "kvvm_tool: open " << node << ": " << std::strerror(errno) << "\n";
    return 1;
  }
  KmodParams armed = kmod_defaults();
  armed.secondary = 0;
  armed.dual = 0;
  armed.flags = 1 | 4;
  if (::ioctl(fd.fd, kIocSetV2, &armed) != 0) {
    std::cerr << "kvvm_tool: arming: " << std::strerror(errno) << "\n";
    return 1;
  }
  std::cout << "armed" << std::endl;
  std::string line;
  std::getline(std::cin, line);
  KmodInfo info{};
  if (::ioctl(fd.fd, kIocInfo, &info) != 0 || !info.active || info.primary == 0) {
    std::cerr << "kvvm_tool: the module was not firing before the disarm (active " << info.active << ", "
              << info.primary << " presses)\n";
    return 3;
  }
  // Every field out of range, the armed flag clear.
  KmodParams off{};
  off.rate = 0xFFFFFFFF;
  off.hold_us = 1;
  off.fps = 0;
  off.primary = KEY_POWER;
  off.secondary = KEY_POWER;
  off.trigger = BTN_EXTRA;
  off.estop = BTN_EXTRA;
  off.reserved0 = 7;
  off.mode = 9;
  off.profile = 99;
  off.dual = 5;
  off.flags = 0x80 | 4;
  off.wave_burst = 0;
  off.reserved1 = 3;
  if (::ioctl(fd.fd, kIocSetV2, &off) != 0) {
    std::cerr << "kvvm_tool: the disarming record was refused: " << std::strerror(errno) << "\n";
    return 1;
  }
  (void)::ioctl(fd.fd, kIocInfo, &info);
  if (info.active) {
    std::cerr << "kvvm_tool: still active after the disarming record\n";
    return 1;
  }
  ::usleep(300000);
  if (::ioctl(fd.fd, kIocInfo, &info) != 0 || info.primary != 0 || info.active) {
    std::cerr << "kvvm_tool: " << info.primary << " presses in the 300 ms after the disarm (active " << info.active
              << ")\n";
    return 1;
  }
  std::cout << "disarm ok" << std::endl;
  return 0;
}

int cmd_device(const std::string& name, const std::string& kind) {
  Fd ui(::open("/dev/uinput", O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  if (ui.fd < 0) {
    std::cerr << "kvvm_tool: cannot open /dev/uinput: " << std::strerror(errno) << "\n";
    return 1;
  }
  std::vector<int> keys;
  std::vector<int> axes;
  if (kind == "joystick") {
    keys = {BTN_TRIGGER, BTN_THUMB, BTN_THUMB2, BTN_TOP};
    axes = {ABS_X, ABS_Y};
  } else if (kind == "touchpad") {
    keys = {BTN_LEFT, BTN_TOUCH, BTN_TOOL_FINGER, BTN_TOOL_DOUBLETAP};
    axes = {ABS_X, ABS_Y};
  } else if (kind == "hotkeys") {
    keys = {KEY_POWER, KEY_SLEEP, KEY_BRIGHTNESSUP, KEY_BRIGHTNESSDOWN};
  } else if (kind == "keyboard") {
    for (int code = KEY_ESC; code <= KEY_RIGHTSHIFT; ++code) keys.push_back(code);
  } else if (kind == "macropad") {
    for (int code = KEY_F13; code <= KEY_F24; ++code) keys.push_back(code);
  } else {
    std::cerr << "kvvm_tool: unknown device kind " << kind << "\n";
    return 2;
  }
  bool ok = ::ioctl(ui.fd, UI_SET_EVBIT, EV_KEY) == 0 && ::ioctl(ui.fd, UI_SET_EVBIT, EV_SYN) == 0;
  for (int code : keys) ok = ok && ::ioctl(ui.fd, UI_SET_KEYBIT, code) == 0;
  if (!axes.empty()) ok = ok && ::ioctl(ui.fd, UI_SET_EVBIT, EV_ABS) == 0;
  for (int axis : axes) {
    uinput_abs_setup abs = {};
    abs.code = static_cast<__u16>(axis);
    abs.absinfo.maximum = 1000;
    ok = ok && ::ioctl(ui.fd, UI_SET_ABSBIT, axis) == 0 && ::ioctl(ui.fd, UI_ABS_SETUP, &abs) == 0;
  }
  uinput_setup setup = {};
  setup.id.bustype = BUS_USB;
  setup.id.vendor = 0x1209;
  setup.id.product = 0x7778;
  std::snprintf(setup.name, sizeof setup.name, "%s", name.c_str());
  ok = ok && ::ioctl(ui.fd, UI_DEV_SETUP, &setup) == 0 && ::ioctl(ui.fd, UI_DEV_CREATE) == 0;
  if (!ok) {
    std::cerr << "kvvm_tool: creating the " << kind << " device failed: " << std::strerror(errno) << "\n";
    return 1;
  }
  if (cmd_wait(name, 10.0, true) != 0) return 1;
  std::cout << "ready" << std::endl;
  const int status = serve_commands(ui.fd);
  ::ioctl(ui.fd, UI_DEV_DESTROY);
  return status;
}

// A reader that stalls once, as a compositor busy with a frame does: what
// evdev kept for it across the stall arrives; what it could not keep shows
// as SYN_DROPPED.
int cmd_stall_read(const std::string& out_path, long stall_ms, double seconds,
                   const std::vector<std::string>& names) {
  // Outside the stall this reader keeps up, whatever else the guest runs.
  std::FILE* out = open_recording(out_path);
  if (!out) return 1;
  const auto start = Clock::now();
  auto ms = [&] {
    return static_cast<long long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
  };
  std::vector<std::pair<std::string, Node>> nodes;
  for (const auto& name : names) {
    auto found = open_named(name);
    if (found.empty()) {
      std::cerr << "kvvm_tool: no device named " << name << "\n";
      std::fclose(out);
      return 1;
    }
    nodes.emplace_back(name, std::move(found.front()));
  }
  std::vector<pollfd> fds;
  for (auto& [name, node] : nodes) fds.push_back({node.fd.fd, POLLIN, 0});
  if (std::FILE* r = std::fopen((out_path + ".ready").c_str(), "w")) std::fclose(r);
  const auto deadline = start + std::chrono::duration<double>(seconds);
  bool stalled = false;
  while (!g_stop && Clock::now() < deadline) {
    if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
    if (!stalled) {
      stalled = true;
      const long long from = ms();
      std::this_thread::sleep_for(std::chrono::milliseconds(stall_ms));
      std::fprintf(out, "stall %lld %lld\n", from, ms());
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      const std::string& name = nodes[i].first;
      for (;;) {
        input_event ev[64];
        const ssize_t got = ::read(fds[i].fd, ev, sizeof ev);
        if (got <= 0) break;
        for (ssize_t k = 0; k < got / static_cast<ssize_t>(sizeof(input_event)); ++k) {
          if (ev[k].type == EV_KEY)
            std::fprintf(out, "ev %lld %s %u %d\n", ms(), name.c_str(), ev[k].code, ev[k].value);
          else if (ev[k].type == EV_SYN && ev[k].code == SYN_DROPPED)
            std::fprintf(out, "dropped %lld %s\n", ms(), name.c_str());
        }
      }
    }
  }
  std::fclose(out);
  return 0;
}

int signal_number(const std::string& text) {
  static const std::map<std::string, int> names = {
      {"HUP", SIGHUP}, {"INT", SIGINT}, {"QUIT", SIGQUIT}, {"ABRT", SIGABRT}, {"KILL", SIGKILL},
      {"SEGV", SIGSEGV}, {"TERM", SIGTERM}, {"XCPU", SIGXCPU}, {"BUS", SIGBUS}, {"FPE", SIGFPE}};
  const std::string bare = text.starts_with("SIG") ? text.substr(3) : text;
  if (auto it = names.find(bare); it != names.end()) return it->second;
  char* end = nullptr;
  const long n = std::strtol(text.c_str(), &end, 10);
  return (end != text.c_str() && *end == '\0' && n > 0 && n < 65) ? static_cast<int>(n) : -1;
}

// The time is taken just before kill(2), so an event the signal causes can
// never look earlier than the signal.
int cmd_signal(const std::string& pid_text, const std::string& sig_text) {
  char* end = nullptr;
  const long pid = std::strtol(pid_text.c_str(), &end, 10);
  const int sig = signal_number(sig_text);
  if (end == pid_text.c_str() || *end != '\0' || pid <= 0 || sig < 0) {
    std::cerr << "kvvm_tool: signal needs a process id and a signal, not \"" << pid_text << "\" \"" << sig_text
              << "\"\n";
    return 2;
  }
  sched_param param = {};
  param.sched_priority = 80;
  (void)::sched_setscheduler(0, SCHED_FIFO, &param);
  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0)));
  if (pidfd.fd < 0) {
    std::cerr << "kvvm_tool: pidfd_open " << pid << ": " << std::strerror(errno) << "\n";
    return 1;
  }
  auto now_us = [] {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000LL + now.tv_nsec / 1000;
  };
  const long long sent = now_us();
  if (::kill(static_cast<pid_t>(pid), sig) != 0) {
    std::cerr << "kvvm_tool: kill " << pid << " " << sig_text << ": " << std::strerror(errno) << "\n";
    return 1;
  }
  pollfd p{pidfd.fd, POLLIN, 0};
  int n;
  do {
    n = ::poll(&p, 1, 20000);
  } while (n < 0 && errno == EINTR);
  std::cout << "sent " << sent << " ended ";
  if (n > 0) {
    std::cout << now_us() << "\n";
  } else {
    std::cout << "none\n";
  }
  return 0;
}

int usage() {
  std::cerr << "usage: kvvm_tool wait|gone|count|keys NAME [SECONDS] | record OUT SECONDS NAME... | "
               "record-grab OUT SECONDS GRABBED NAME... | trigger NAME\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  std::string cmd = argv[1];
  struct sigaction sa = {};
  sa.sa_handler = on_signal;
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
  if (cmd == "wait") return cmd_wait(argv[2], seconds_arg(argc > 3 ? argv[3] : nullptr, 10), true);
  if (cmd == "gone") return cmd_wait(argv[2], seconds_arg(argc > 3 ? argv[3] : nullptr, 10), false);
  if (cmd == "count") {
    std::cout << open_named(argv[2]).size() << "\n";
    return 0;
  }
  if (cmd == "paths") {
    for (const auto& node : open_named(argv[2])) std::cout << node.path << "\n";
    return 0;
  }
  if (cmd == "keys") return cmd_keys(argv[2]);
  if (cmd == "signal" && argc == 4) return cmd_signal(argv[2], argv[3]);
  if (cmd == "trigger") return cmd_trigger(argv[2]);
  if (cmd == "kmod-hold") return cmd_kmod_hold(argv[2], argc - 3, argv + 3);
  if (cmd == "kmod-info") return cmd_kmod_info(argv[2]);
  if (cmd == "kmod-owner") return cmd_kmod_owner(argv[2]);
  if (cmd == "kmod-disarm") return cmd_kmod_disarm(argv[2]);
  if (cmd == "device" && argc == 4) return cmd_device(argv[2], argv[3]);
  if (cmd == "kmod-churn" && argc >= 4) {
    return cmd_kmod_churn(argv[2], seconds_arg(argv[3], 1), std::vector<std::string>(argv + 4, argv + argc));
  }
  if (cmd == "kmod-hostile" && argc == 5) {
    return cmd_kmod_hostile(argv[2], std::stoul(argv[3]), std::stoul(argv[4]));
  }
  if (cmd == "keybits") return cmd_keybits(argv[2]);
  if (cmd == "keeper-ask" && argc == 4) return cmd_keeper_ask(argv[2], argv[3]);
  if (cmd == "record" && argc >= 5) {
    std::vector<std::string> names(argv + 4, argv + argc);
    return cmd_record(argv[2], seconds_arg(argv[3], 10), names);
  }
  if (cmd == "stall-read" && argc >= 6) {
    std::vector<std::string> names(argv + 5, argv + argc);
    return cmd_stall_read(argv[2], std::stol(argv[3]), seconds_arg(argv[4], 10), names);
  }
  // record-grab: record, taking an exclusive grab on GRABBED (also recorded).
  if (cmd == "record-grab" && argc >= 6) {
    std::vector<std::string> names(argv + 4, argv + argc);
    return cmd_record(argv[2], seconds_arg(argv[3], 10), names, argv[4]);
  }
  return usage();
}
