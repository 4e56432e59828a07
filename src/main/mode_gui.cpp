/*
 * Runs the window when the UI is compiled in, and turns its result into an exit status; without
 * KV_HAVE_UI the same entry point prints an error and fails.
 */
#include <cstdio>

#include "main/modes.h"
#if KV_HAVE_UI
#include "ui/app/window.h"
#endif

namespace kv::app {

int run_gui_mode(const config::AppConfig& config, bool frameless) {
#if !KV_HAVE_UI
  (void)config;
  (void)frameless;
  std::fputs("[error] GUI mode is not available in this build\n", stderr);
  return 1;
#else
  auto ran = ui::run_window(config, frameless);
  if (!ran) {
    std::fprintf(stderr, "Failed to launch Korvanteth GUI: %s\n", ran.error().c_str());
    return 1;
  }
  return 0;
#endif
}

}  // namespace kv::app
