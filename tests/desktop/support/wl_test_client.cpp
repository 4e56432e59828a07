// A Wayland client with one mapped xdg-shell toplevel of a given app_id, for
// the tests that watch a real compositor's focus: kv_wl_test_client APP_ID
// [--record]. Prints "mapped" once its first buffer is committed; ends when
// its standard input closes (the test is gone) or the compositor drops it.
// With --record it also prints what its seat delivers, each line led by the
// time of receipt on CLOCK_MONOTONIC in microseconds:
//   focus <us> in|out           keyboard focus (wl_keyboard enter/leave)
//   pointer <us> in|out         pointer focus
//   key <us> <evdev code> <1|0> a key pressed or released
//   button <us> <code> <1|0>    a button pressed or released
// The window takes the size the compositor configures, so that the pointer
// anywhere over it is over the client.

#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <cstring>
#include <string>

#include "xdg-shell-client-protocol.h"

namespace {

constexpr int kSize = 64;

struct Client {
  wl_compositor* compositor = nullptr;
  wl_shm* shm = nullptr;
  xdg_wm_base* wm_base = nullptr;
  wl_seat* seat = nullptr;
  wl_keyboard* keyboard = nullptr;
  wl_pointer* pointer = nullptr;
  wl_surface* surface = nullptr;
  wl_buffer* buffer = nullptr;
  bool record = false;
  bool configured = false;
  bool closed = false;
  int width = kSize, height = kSize;            // of the buffer attached
  int want_width = kSize, want_height = kSize;  // as last configured
};

long long now_us() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

void on_keymap(void*, wl_keyboard*, std::uint32_t, std::int32_t fd, std::uint32_t) { ::close(fd); }
void on_key_enter(void*, wl_keyboard*, std::uint32_t, wl_surface*, wl_array*) {
  std::printf("focus %lld in\n", now_us());
}
void on_key_leave(void*, wl_keyboard*, std::uint32_t, wl_surface*) { std::printf("focus %lld out\n", now_us()); }
void on_key(void*, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t key, std::uint32_t state) {
  std::printf("key %lld %u %u\n", now_us(), key, state == WL_KEYBOARD_KEY_STATE_PRESSED ? 1u : 0u);
}
void on_modifiers(void*, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {}
void on_repeat_info(void*, wl_keyboard*, std::int32_t, std::int32_t) {}
const wl_keyboard_listener kKeyboard{on_keymap, on_key_enter, on_key_leave, on_key, on_modifiers, on_repeat_info};

void on_pointer_enter(void*, wl_pointer*, std::uint32_t, wl_surface*, wl_fixed_t, wl_fixed_t) {
  std::printf("pointer %lld in\n", now_us());
}
void on_pointer_leave(void*, wl_pointer*, std::uint32_t, wl_surface*) { std::printf("pointer %lld out\n", now_us()); }
void on_motion(void*, wl_pointer*, std::uint32_t, wl_fixed_t, wl_fixed_t) {}
void on_button(void*, wl_pointer*, std::uint32_t, std::uint32_t, std::uint32_t button, std::uint32_t state) {
  std::printf("button %lld %u %u\n", now_us(), button, state == WL_POINTER_BUTTON_STATE_PRESSED ? 1u : 0u);
}
void on_axis(void*, wl_pointer*, std::uint32_t, std::uint32_t, wl_fixed_t) {}
void on_frame(void*, wl_pointer*) {}
void on_axis_source(void*, wl_pointer*, std::uint32_t) {}
void on_axis_stop(void*, wl_pointer*, std::uint32_t, std::uint32_t) {}
void on_axis_discrete(void*, wl_pointer*, std::uint32_t, std::int32_t) {}
void on_axis_value120(void*, wl_pointer*, std::uint32_t, std::int32_t) {}
const wl_pointer_listener kPointer{on_pointer_enter, on_pointer_leave, on_motion,        on_button,
                                   on_axis,          on_frame,         on_axis_source,   on_axis_stop,
                                   on_axis_discrete, on_axis_value120};

void on_capabilities(void* data, wl_seat* seat, std::uint32_t caps) {
  auto* c = static_cast<Client*>(data);
  if ((caps & WL_SEAT_CAPABILITY_KEYBOARD) != 0 && c->keyboard == nullptr) {
    c->keyboard = wl_seat_get_keyboard(seat);
    wl_keyboard_add_listener(c->keyboard, &kKeyboard, c);
  } else if ((caps & WL_SEAT_CAPABILITY_KEYBOARD) == 0 && c->keyboard != nullptr) {
    wl_keyboard_destroy(c->keyboard);
    c->keyboard = nullptr;
  }
  if ((caps & WL_SEAT_CAPABILITY_POINTER) != 0 && c->pointer == nullptr) {
    c->pointer = wl_seat_get_pointer(seat);
    wl_pointer_add_listener(c->pointer, &kPointer, c);
  } else if ((caps & WL_SEAT_CAPABILITY_POINTER) == 0 && c->pointer != nullptr) {
    wl_pointer_destroy(c->pointer);
    c->pointer = nullptr;
  }
}
void on_seat_name(void*, wl_seat*, const char*) {}
const wl_seat_listener kSeat{on_capabilities, on_seat_name};

void on_global(void* data, wl_registry* registry, std::uint32_t name, const char* interface, std::uint32_t) {
  auto* c = static_cast<Client*>(data);
  if (std::strcmp(interface, wl_compositor_interface.name) == 0) {
    c->compositor = static_cast<wl_compositor*>(wl_registry_bind(registry, name, &wl_compositor_interface, 4));
  } else if (std::strcmp(interface, wl_shm_interface.name) == 0) {
    c->shm = static_cast<wl_shm*>(wl_registry_bind(registry, name, &wl_shm_interface, 1));
  } else if (std::strcmp(interface, xdg_wm_base_interface.name) == 0) {
    c->wm_base = static_cast<xdg_wm_base*>(wl_registry_bind(registry, name, &xdg_wm_base_interface, 1));
  } else if (c->record && c->seat == nullptr && std::strcmp(interface, wl_seat_interface.name) == 0) {
    // Version 5: the pointer's frame and axis events, which the listener has.
    c->seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 5));
    wl_seat_add_listener(c->seat, &kSeat, c);
  }
}
void on_global_remove(void*, wl_registry*, std::uint32_t) {}
const wl_registry_listener kRegistry{on_global, on_global_remove};

void on_ping(void*, xdg_wm_base* base, std::uint32_t serial) { xdg_wm_base_pong(base, serial); }
const xdg_wm_base_listener kWmBase{on_ping};

wl_buffer* make_buffer(wl_shm* shm, int width, int height);

// A buffer of the configured size, attached and committed; false when none could be made.
bool draw(Client* c) {
  wl_buffer* buffer = make_buffer(c->shm, c->want_width, c->want_height);
  if (buffer == nullptr) return false;
  if (c->buffer != nullptr) wl_buffer_destroy(c->buffer);
  c->buffer = buffer;
  c->width = c->want_width;
  c->height = c->want_height;
  wl_surface_attach(c->surface, buffer, 0, 0);
  wl_surface_damage(c->surface, 0, 0, c->width, c->height);
  wl_surface_commit(c->surface);
  return true;
}

void on_surface_configure(void* data, xdg_surface* surface, std::uint32_t serial) {
  auto* c = static_cast<Client*>(data);
  xdg_surface_ack_configure(surface, serial);
  // A new size after the first buffer: a buffer of that size.
  if (c->buffer != nullptr && (c->want_width != c->width || c->want_height != c->height)) (void)draw(c);
  c->configured = true;
}
const xdg_surface_listener kSurface{on_surface_configure};

void on_toplevel_configure(void* data, xdg_toplevel*, std::int32_t width, std::int32_t height, wl_array*) {
  auto* c = static_cast<Client*>(data);
  // 0 leaves the size to the client; a tiling compositor gives its tile.
  if (width > 0 && height > 0 && width <= 8192 && height <= 8192) {
    c->want_width = width;
    c->want_height = height;
  }
}
void on_toplevel_close(void* data, xdg_toplevel*) { static_cast<Client*>(data)->closed = true; }
void on_toplevel_bounds(void*, xdg_toplevel*, int32_t, int32_t) {}
void on_toplevel_capabilities(void*, xdg_toplevel*, wl_array*) {}
const xdg_toplevel_listener kToplevel{on_toplevel_configure, on_toplevel_close, on_toplevel_bounds,
                                      on_toplevel_capabilities};

wl_buffer* make_buffer(wl_shm* shm, int width, int height) {
  const int stride = width * 4;
  const int bytes = stride * height;
  const int fd = ::memfd_create("kv-wl-test-client", MFD_CLOEXEC);
  if (fd < 0 || ::ftruncate(fd, bytes) != 0) return nullptr;
  void* pixels = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (pixels == MAP_FAILED) return nullptr;
  auto* p = static_cast<std::uint32_t*>(pixels);
  for (int i = 0; i < width * height; ++i) p[i] = 0xff3070c0u;
  ::munmap(pixels, bytes);
  wl_shm_pool* pool = wl_shm_create_pool(shm, fd, bytes);
  wl_buffer* buffer = wl_shm_pool_create_buffer(pool, 0, width, height, stride, WL_SHM_FORMAT_XRGB8888);
  wl_shm_pool_destroy(pool);
  ::close(fd);
  return buffer;
}

}  // namespace

int main(int argc, char** argv) {
  const bool record = argc == 3 && std::strcmp(argv[2], "--record") == 0;
  if (argc != 2 && !record) {
    std::fprintf(stderr, "usage: kv_wl_test_client APP_ID [--record]\n");
    return 2;
  }
  // A line as soon as it happens, also into a file.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  wl_display* display = wl_display_connect(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "cannot connect to the Wayland display: %s\n", std::strerror(errno));
    return 1;
  }
  Client c;
  c.record = record;
  wl_registry* registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &kRegistry, &c);
  if (wl_display_roundtrip(display) < 0 || c.compositor == nullptr || c.shm == nullptr || c.wm_base == nullptr) {
    std::fprintf(stderr, "the compositor lacks wl_compositor, wl_shm or xdg_wm_base\n");
    return 1;
  }
  xdg_wm_base_add_listener(c.wm_base, &kWmBase, &c);
  c.surface = wl_compositor_create_surface(c.compositor);
  xdg_surface* xsurface = xdg_wm_base_get_xdg_surface(c.wm_base, c.surface);
  xdg_surface_add_listener(xsurface, &kSurface, &c);
  xdg_toplevel* toplevel = xdg_surface_get_toplevel(xsurface);
  xdg_toplevel_add_listener(toplevel, &kToplevel, &c);
  xdg_toplevel_set_app_id(toplevel, argv[1]);
  xdg_toplevel_set_title(toplevel, argv[1]);
  wl_surface_commit(c.surface);
  while (!c.configured) {
    if (wl_display_dispatch(display) < 0) return 1;
  }
  if (!draw(&c)) return 1;
  if (wl_display_roundtrip(display) < 0) return 1;
  std::printf("mapped\n");
  std::fflush(stdout);

  pollfd fds[2] = {{wl_display_get_fd(display), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
  while (!c.closed) {
    while (wl_display_prepare_read(display) != 0) {
      if (wl_display_dispatch_pending(display) < 0) return 1;
    }
    if (wl_display_flush(display) < 0 && errno != EAGAIN) return 1;
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return 1;
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      if (wl_display_read_events(display) < 0) return 1;
    } else {
      wl_display_cancel_read(display);
    }
    if (wl_display_dispatch_pending(display) < 0) return 1;
    if ((fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      char byte = 0;
      if (::read(STDIN_FILENO, &byte, 1) <= 0) break;
    }
  }
  wl_display_disconnect(display);
  return 0;
}
