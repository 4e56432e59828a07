#include "ui/app/window.h"

#include <epoxy/gl.h>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <X11/Xlib.h>

// GLFW's X11 native accessors. glfw3native.h would also pull in the XRandR
// headers, which this code does not need.
extern "C" {
Display* glfwGetX11Display(void);
::Window glfwGetX11Window(GLFWwindow* window);
}

#include <imgui.h>
#include <imgui_impl_glfw.h>
#include <imgui_impl_opengl3.h>

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "platform/clock.h"
#include "platform/file_picker.h"
#include "platform/owned_thread.h"
#include "ui/app/app.h"
#include "ui/app/input_names.h"
#include "ui/app/machine_probe.h"

namespace kv::ui {

namespace {

struct WindowState {
  std::vector<std::string> dropped;
  // Key and mouse-button events in arrival order; the toolkit keeps only
  // each key's latest state, which loses presses and releases within a frame.
  std::vector<InputEvent> events;
  // The window must be painted again whatever the frame draws (exposed,
  // focus changed).
  bool force_draw = true;
  GLFWdropfun previous_drop = nullptr;
  GLFWkeyfun previous_key = nullptr;
  GLFWmousebuttonfun previous_button = nullptr;
};

std::string glfw_error_text() {
  const char* desc = nullptr;
  const int code = glfwGetError(&desc);
  if (code == GLFW_NO_ERROR) return "unknown GLFW error";
  return desc ? std::string(desc) : "GLFW error " + std::to_string(code);
}

void on_drop(GLFWwindow* window, int count, const char** paths) {
  auto* state = static_cast<WindowState*>(glfwGetWindowUserPointer(window));
  if (!state) return;
  for (int i = 0; i < count; ++i) state->dropped.emplace_back(paths[i]);
  if (state->previous_drop) state->previous_drop(window, count, paths);
}

void on_key(GLFWwindow* window, int key, int scancode, int action, int mods) {
  if (auto* state = static_cast<WindowState*>(glfwGetWindowUserPointer(window))) {
    state->events.push_back(InputEvent{.kind = InputEvent::Kind::key,
                                       .code = key,
                                       .pressed = action != GLFW_RELEASE,
                                       .repeat = action == GLFW_REPEAT,
                                       .name = key_event_name(key),
                                       .time_ns = platform::now_ns()});
    if (state->previous_key) state->previous_key(window, key, scancode, action, mods);
  }
}

void on_mouse_button(GLFWwindow* window, int button, int action, int mods) {
  if (auto* state = static_cast<WindowState*>(glfwGetWindowUserPointer(window))) {
    state->events.push_back(InputEvent{.kind = InputEvent::Kind::mouse_button,
                                       .code = button,
                                       .pressed = action == GLFW_PRESS,
                                       .repeat = false,
                                       .name = button_event_name(button),
                                       .time_ns = platform::now_ns()});
    if (state->previous_button) state->previous_button(window, button, action, mods);
  }
}

void on_refresh(GLFWwindow* window) {
  if (auto* state = static_cast<WindowState*>(glfwGetWindowUserPointer(window))) state->force_draw = true;
}

// A fingerprint of what the toolkit is about to draw: equal values mean the
// same picture (the glass background is fingerprinted by the App).
std::uint64_t draw_data_signature(const ImDrawData* data, std::uint64_t background) {
  std::uint64_t h = 1469598103934665603ull ^ background;
  const auto mix = [&h](const void* p, std::size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(p);
    for (std::size_t i = 0; i < size; ++i) h = (h ^ bytes[i]) * 1099511628211ull;
  };
  if (!data) return h;
  for (int l = 0; l < data->CmdListsCount; ++l) {
    const ImDrawList* list = data->CmdLists[l];
    mix(list->VtxBuffer.Data, static_cast<std::size_t>(list->VtxBuffer.Size) * sizeof(ImDrawVert));
    mix(list->IdxBuffer.Data, static_cast<std::size_t>(list->IdxBuffer.Size) * sizeof(ImDrawIdx));
    for (const ImDrawCmd& cmd : list->CmdBuffer) {
      mix(&cmd.ClipRect, sizeof cmd.ClipRect);
      mix(&cmd.TextureId, sizeof cmd.TextureId);
      mix(&cmd.ElemCount, sizeof cmd.ElemCount);
      mix(&cmd.IdxOffset, sizeof cmd.IdxOffset);
    }
  }
  return h;
}

// The display's frame period: pointer motion is gathered over one period
// and drawn once.
std::chrono::nanoseconds display_period() {
  const GLFWmonitor* monitor = glfwGetPrimaryMonitor();
  const GLFWvidmode* mode = monitor ? glfwGetVideoMode(const_cast<GLFWmonitor*>(monitor)) : nullptr;
  const int hz = mode && mode->refreshRate > 0 ? mode->refreshRate : 60;
  return std::chrono::nanoseconds(1'000'000'000 / hz);
}

class GlfwWindowActions final : public WindowActions {
 public:
  explicit GlfwWindowActions(GLFWwindow* w) : window_(w) {}
  void close() override { glfwSetWindowShouldClose(window_, GLFW_TRUE); }
  void minimise() override { glfwIconifyWindow(window_); }

  // On X11 the window manager runs the move itself (_NET_WM_MOVERESIZE);
  // elsewhere the window follows the pointer while the button is held.
  void start_move() override {
    if (glfwGetPlatform_is_x11() && x11_move()) return;
    double cx = 0, cy = 0;
    glfwGetCursorPos(window_, &cx, &cy);
    manual_ = ManualMove{cx, cy};
  }

  void pump_manual_move() {
    if (!manual_) return;
    if (glfwGetMouseButton(window_, GLFW_MOUSE_BUTTON_LEFT) != GLFW_PRESS) {
      manual_.reset();
      return;
    }
    double cx = 0, cy = 0;
    glfwGetCursorPos(window_, &cx, &cy);
    int wx = 0, wy = 0;
    glfwGetWindowPos(window_, &wx, &wy);
    glfwSetWindowPos(window_, wx + static_cast<int>(cx - manual_->grab_x), wy + static_cast<int>(cy - manual_->grab_y));
  }

 private:
  struct ManualMove {
    double grab_x, grab_y;
  };

  static bool glfwGetPlatform_is_x11() { return glfwGetX11Display() != nullptr; }

  bool x11_move() {
    Display* dpy = glfwGetX11Display();
    const ::Window win = glfwGetX11Window(window_);
    if (!dpy || !win) return false;
    const Atom move_resize = XInternAtom(dpy, "_NET_WM_MOVERESIZE", False);
    if (move_resize == None) return false;
    ::Window root = 0, child = 0;
    int root_x = 0, root_y = 0, win_x = 0, win_y = 0;
    unsigned mask = 0;
    if (!XQueryPointer(dpy, win, &root, &child, &root_x, &root_y, &win_x, &win_y, &mask)) return false;
    XUngrabPointer(dpy, CurrentTime);
    XEvent ev;
    std::memset(&ev, 0, sizeof ev);
    ev.xclient.type = ClientMessage;
    ev.xclient.window = win;
    ev.xclient.message_type = move_resize;
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = root_x;
    ev.xclient.data.l[1] = root_y;
    ev.xclient.data.l[2] = 8;  // _NET_WM_MOVERESIZE_MOVE
    ev.xclient.data.l[3] = Button1;
    ev.xclient.data.l[4] = 1;  // source: a normal application
    XSendEvent(dpy, DefaultRootWindow(dpy), False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
    XFlush(dpy);
    return true;
  }

  GLFWwindow* window_;
  std::optional<ManualMove> manual_;
};

// Watches `fd` (readable once a quit signal came) on a thread of its own and
// wakes the loop then, which closes the window as its close button does.
// Stopped and joined before the toolkit ends.
class QuitWatch {
 public:
  explicit QuitWatch(int fd) {
    if (fd < 0) return;
    auto thread = platform::OwnedThread::start("kv-quit-watch", [this, fd](const platform::ThreadStop& stop) {
      pollfd p[2] = {{fd, POLLIN, 0}, {stop.fd(), POLLIN, 0}};
      for (;;) {
        const int n = ::poll(p, 2, -1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || (p[1].revents & POLLIN) != 0) return;
        if ((p[0].revents & POLLIN) != 0) {
          requested_.store(true);
          glfwPostEmptyEvent();
          return;
        }
      }
    });
    if (thread) thread_ = std::move(*thread);
  }
  QuitWatch(const QuitWatch&) = delete;
  QuitWatch& operator=(const QuitWatch&) = delete;
  [[nodiscard]] bool requested() const { return requested_.load(); }

 private:
  std::atomic<bool> requested_{false};
  // Last: dropped (stopped and joined) first.
  platform::OwnedThread thread_;
};

// GLFW 3.3 (Debian 12) runs on X11 only; 3.4 (Debian 13) also runs natively
// on Wayland and takes it whenever WAYLAND_DISPLAY is set. The window relies
// on X11 (the window manager moves the frameless window, dialogs open above
// it), so where an X server is named (XWayland on a Wayland desktop) it stays
// there as with 3.3; without one, GLFW takes what there is.
bool init_glfw() {
#if GLFW_VERSION_MAJOR > 3 || (GLFW_VERSION_MAJOR == 3 && GLFW_VERSION_MINOR >= 4)
  if (const char* display = std::getenv("DISPLAY"); display && *display) {
    glfwInitHint(GLFW_PLATFORM, GLFW_PLATFORM_X11);
    if (glfwInit()) return true;
    glfwInitHint(GLFW_PLATFORM, GLFW_ANY_PLATFORM);
  }
#endif
  return glfwInit() == GLFW_TRUE;
}

}  // namespace

std::expected<void, std::string> run_window(const config::AppConfig& config, bool frameless, int quit_fd) {
  if (!init_glfw()) return std::unexpected(glfw_error_text());
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
  glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
  glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);
  glfwWindowHint(GLFW_RESIZABLE, GLFW_FALSE);
  glfwWindowHint(GLFW_DECORATED, frameless ? GLFW_FALSE : GLFW_TRUE);
  glfwWindowHint(GLFW_TRANSPARENT_FRAMEBUFFER, frameless ? GLFW_TRUE : GLFW_FALSE);
  GLFWwindow* window = glfwCreateWindow(kWindowWidth, kWindowHeight, kWindowTitle, nullptr, nullptr);
  if (!window) {
    std::string err = glfw_error_text();
    glfwTerminate();
    return std::unexpected(err);
  }
  glfwSetWindowSizeLimits(window, kWindowWidth, kWindowHeight, kWindowWidth, kWindowHeight);
  glfwMakeContextCurrent(window);
  // Never faster than the display.
  glfwSwapInterval(1);

  IMGUI_CHECKVERSION();
  ImGui::CreateContext();
  // Buttons can be focused and activated from the keyboard.
  ImGui::GetIO().ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
  ImGui_ImplGlfw_InitForOpenGL(window, true);
  ImGui_ImplOpenGL3_Init("#version 330 core");

  WindowState state;
  glfwSetWindowUserPointer(window, &state);
  // Ours run first and chain to the callbacks the toolkit's backend installed.
  state.previous_drop = glfwSetDropCallback(window, on_drop);
  state.previous_key = glfwSetKeyCallback(window, on_key);
  state.previous_button = glfwSetMouseButtonCallback(window, on_mouse_button);
  glfwSetWindowRefreshCallback(window, on_refresh);
  GlfwWindowActions actions(window);
  // Dialogs open above this window.
  if (glfwGetX11Display()) {
    if (const ::Window xid = glfwGetX11Window(window)) platform::set_dialog_parent(static_cast<unsigned long>(xid));
  }

  {
    const QuitWatch quit(quit_fd);
    auto app = std::make_unique<App>(
        config, AppOptions{.frameless = frameless, .have_gl = true});
    app->machine = read_machine_facts(window);
    // A job that ends wakes the loop, so its result shows at once.
    app->jobs.set_wake([] { glfwPostEmptyEvent(); });
    using Clock = std::chrono::steady_clock;
    const Clock::duration period = display_period();
    Clock::time_point last_draw{};
    std::uint64_t last_signature = 0;
    bool last_focus = true;
    bool first = true;
    while (!glfwWindowShouldClose(window)) {
      if (first) {
        glfwPollEvents();
        first = false;
      } else {
        glfwWaitEventsTimeout(app->next_repaint_ms() / 1000.0);
        // Whatever arrived within one display period of the last picture
        // (pointer motion, above all) is drawn together, once.
        for (auto since = Clock::now() - last_draw; since < period && !glfwWindowShouldClose(window);
             since = Clock::now() - last_draw)
          glfwWaitEventsTimeout(std::chrono::duration<double>(period - since).count());
      }
      if (quit.requested()) glfwSetWindowShouldClose(window, GLFW_TRUE);
      actions.pump_manual_move();
      if (glfwWindowShouldClose(window)) break;

      ImGui_ImplOpenGL3_NewFrame();
      // The first frame has copied the glyph atlas into a texture; the fonts
      // are never built again, so the atlas's own pixels (tens of MiB with
      // the fallback faces) and its sources are let go.
      if (ImFontAtlas* atlas = ImGui::GetIO().Fonts; atlas->TexPixelsAlpha8 || atlas->TexPixelsRGBA32) {
        atlas->ClearTexData();
        atlas->ClearInputData();
      }
      ImGui_ImplGlfw_NewFrame();
      ImGui::NewFrame();
      int w = 0, h = 0;
      glfwGetWindowSize(window, &w, &h);
      FrameInput input;
      input.focused = glfwGetWindowAttrib(window, GLFW_FOCUSED) == GLFW_TRUE;
      input.dropped = std::move(state.dropped);
      state.dropped.clear();
      input.events = std::move(state.events);
      state.events.clear();
      input.width = static_cast<float>(w);
      input.height = static_cast<float>(h);
      app->frame(input, &actions);
      ImGui::Render();

      // The toolkit's frame is cheap; painting the glass is not. A frame
      // that would draw the same picture is not painted.
      const std::uint64_t signature = draw_data_signature(ImGui::GetDrawData(), app->background_signature());
      const Clock::time_point now = Clock::now();
      // The background's signature changes with each step of the slow
      // atmospheric drift, so an idle window is painted a few times a minute.
      const bool draw = state.force_draw || signature != last_signature || input.focused != last_focus;
      if (!draw) continue;
      state.force_draw = false;
      last_signature = signature;
      last_focus = input.focused;
      last_draw = now;

      int fb_w = 0, fb_h = 0;
      glfwGetFramebufferSize(window, &fb_w, &fb_h);
      glViewport(0, 0, fb_w, fb_h);
      glClearColor(0, 0, 0, 0);
      glClear(GL_COLOR_BUFFER_BIT);
      ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
      glfwSwapBuffers(window);
    }
    app->jobs.set_wake(nullptr);
    app->on_exit();
  }  // App dropped here: its threads are stopped and joined.

  ImGui_ImplOpenGL3_Shutdown();
  ImGui_ImplGlfw_Shutdown();
  ImGui::DestroyContext();
  glfwDestroyWindow(window);
  glfwTerminate();
  return {};
}

}  // namespace kv::ui
