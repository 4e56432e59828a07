#include "ui/app/machine_probe.h"

#include <epoxy/gl.h>

#include <GLFW/glfw3.h>

namespace kv::ui {

MachineFacts read_machine_facts(GLFWwindow* window) {
  MachineFacts facts;
  if (const GLubyte* renderer = glGetString(GL_RENDERER); renderer != nullptr) {
    facts.gpu = reinterpret_cast<const char*>(renderer);
  }
  // A window not yet placed on a monitor (Wayland) reports none; the primary
  // monitor is where it opens.
  GLFWmonitor* monitor = window != nullptr ? glfwGetWindowMonitor(window) : nullptr;
  if (monitor == nullptr) monitor = glfwGetPrimaryMonitor();
  if (monitor != nullptr) {
    if (const GLFWvidmode* mode = glfwGetVideoMode(monitor); mode != nullptr && mode->width > 0 && mode->height > 0) {
      facts.monitor = MonitorSize{mode->width, mode->height};
    }
  }
  facts.session = diagnostics::read_session_env();
  return facts;
}

}  // namespace kv::ui
