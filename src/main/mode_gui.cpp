#include <cstdio>

#include "main/modes.h"
#include "main/quit_signals.h"
#if KV_HAVE_UI
#include "ui/app/window.h"
#endif

namespace kv::main {

int run_gui_mode(const config::AppConfig& config, bool frameless) {
#if !KV_HAVE_UI
  (void)config;
  (void)frameless;
  std::fputs("[error] GUI mode is not available in this build\n", stderr);
  return 1;
#else
  // SIGTERM, SIGINT and SIGHUP close the window the way its close button
  // does: the engine stops and lets go of every key before the exit.
  auto quit = QuitSignals::install();
  if (!quit) {
    std::fprintf(stderr, "[error] Cannot watch for SIGTERM, SIGINT and SIGHUP: %s\n", quit.error().c_str());
    return 1;
  }
  auto ran = ui::run_window(config, frameless, quit->fd());
  if (!ran) {
    std::fprintf(stderr, "Failed to launch Korvanteth GUI: %s\n", ran.error().c_str());
    return 1;
  }
  return 0;
#endif
}

}  // namespace kv::main
