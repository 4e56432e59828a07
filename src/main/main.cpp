#include <cstdio>
#include <string>
#include <vector>

#include "config/app_config.h"
#include "main/modes.h"
#include "main/options.h"
#include "platform/text.h"

int main(int argc, char** argv) {
  std::vector<std::string> args;
  args.reserve(argc > 0 ? static_cast<std::size_t>(argc - 1) : 0);
  for (int i = 1; i < argc; ++i) {
    std::string arg(argv[i]);
    if (!kv::platform::is_valid_utf8(arg)) {
      std::fprintf(stderr, "korvanteth: argument %d is not valid UTF-8: %s\n", i,
                   kv::platform::utf8_lossy(arg).c_str());
      return 2;
    }
    args.push_back(std::move(arg));
  }

  auto [config, write_back] = kv::config::load_and_migrate();
  // The values still load; the window's next save tries again and shows a
  // failure in its header.
  if (!write_back) {
    std::fprintf(stderr, "korvanteth: settings updated from an older version but not saved: %s\n",
                 write_back.error().message().c_str());
  }
  if (args.empty()) return kv::app::run_gui_mode(config, config.frameless_window);

  const kv::app::CommandLine cl = kv::app::apply_arguments(config, args);
  if (cl.help) {
    const std::string text = kv::app::help_text();
    std::fwrite(text.data(), 1, text.size(), stdout);
    return 0;
  }
  kv::config::normalize(config);

  switch (kv::app::choose_mode(cl)) {
    case kv::app::Mode::keeper:
      return kv::app::run_keeper_mode();
    case kv::app::Mode::probe:
      return kv::app::run_probe_mode(config, cl.duration);
    case kv::app::Mode::audit:
      return kv::app::run_audit_mode(config);
    case kv::app::Mode::benchmark:
      return kv::app::run_benchmark_mode(config, cl.duration.value_or(2.0));
    case kv::app::Mode::cli:
      return kv::app::run_cli_mode(config);
    case kv::app::Mode::gui:
      break;
  }
  return kv::app::run_gui_mode(config, !cl.native_frame);
}
