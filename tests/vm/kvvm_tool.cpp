// Helper run inside the test virtual machine. It talks to uinput and evdev
// directly (no product code) so that a scenario can tell a broken kernel path
// from a broken program.
//
//   kvvm_tool wait NAME [SECONDS]       until an event node named NAME exists; prints its path
//   kvvm_tool gone NAME [SECONDS]       until no event node is named NAME
//   kvvm_tool count NAME                prints how many event nodes are named NAME
//   kvvm_tool paths NAME                prints the path of every event node named NAME
//   kvvm_tool keys NAME                 prints "down:" and the key codes held on NAME (EVIOCGKEY)
//   kvvm_tool record OUT SECONDS NAME...
//       records EV_KEY events of the named devices (attaching to devices that
//       appear later, noting devices that vanish) until SECONDS pass or SIGTERM;
//       creates OUT.ready once the scan has run. Lines in OUT:
//         ev <ms> <name> <code> <value>
//         attach <ms> <name>       gone <ms> <name>
//         dropped <ms> <name>      (the kernel dropped events for this reader: SYN_DROPPED)
//         keys <name> <code>...    (key state at the end, one line per device still present)
//   kvvm_tool trigger NAME
//       creates a uinput mouse NAME (buttons, REL_X/REL_Y and keyboard keys 1..247),
//       prints "ready" once its event node exists, then reads commands from
//       standard input: "press CODE", "release CODE", "tap CODE"; destroys the
//       device at end of input.

#include <linux/input.h>
#include <linux/uinput.h>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

int cmd_record(const std::string& out_path, double seconds, const std::vector<std::string>& names) {
  std::FILE* out = std::fopen(out_path.c_str(), "w");
  if (!out) {
    std::cerr << "kvvm_tool: cannot write " << out_path << ": " << std::strerror(errno) << "\n";
    return 1;
  }
  std::setvbuf(out, nullptr, _IOLBF, 0);
  // The engine's worker runs SCHED_FIFO 60 on the guest's only CPU; above it,
  // the recorder drains evdev's small per-reader buffer before it overflows.
  sched_param param = {};
  param.sched_priority = 70;
  if (::sched_setscheduler(0, SCHED_FIFO, &param) != 0)
    std::fprintf(out, "note real-time priority refused: %s\n", std::strerror(errno));
  const auto start = Clock::now();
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
            std::fprintf(out, "ev %lld %s %u %d\n", static_cast<long long>(ms()), name.c_str(),
                         ev[k].code, ev[k].value);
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
  std::string verb;
  int code = 0;
  int status = 0;
  while (std::cin >> verb >> code) {
    bool sent = true;
    if (verb == "press") {
      sent = emit(ui.fd, EV_KEY, code, 1);
    } else if (verb == "release") {
      sent = emit(ui.fd, EV_KEY, code, 0);
    } else if (verb == "tap") {
      sent = emit(ui.fd, EV_KEY, code, 1) && emit(ui.fd, EV_KEY, code, 0);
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
  ::ioctl(ui.fd, UI_DEV_DESTROY);
  return status;
}

int usage() {
  std::cerr << "usage: kvvm_tool wait|gone|count|keys NAME [SECONDS] | record OUT SECONDS NAME... | "
               "trigger NAME\n";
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
  if (cmd == "trigger") return cmd_trigger(argv[2]);
  if (cmd == "record" && argc >= 5) {
    std::vector<std::string> names(argv + 4, argv + argc);
    return cmd_record(argv[2], seconds_arg(argv[3], 10), names);
  }
  return usage();
}
