#pragma once
// Reads the machine facts of a live window: its GL context's renderer, the
// size of the monitor it opened on and the session from the environment.

#include "ui/base/machine_facts.h"

struct GLFWwindow;

namespace kv::ui {

// The window's GL context must be current.
[[nodiscard]] MachineFacts read_machine_facts(GLFWwindow* window);

}  // namespace kv::ui
