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
  if (args.empty()) return kv::main::run_gui_mode(config, config.frameless_window);

  const kv::main::CommandLine cl = kv::main::apply_arguments(config, args);
  if (cl.help) {
    const std::string text = kv::main::help_text();
    std::fwrite(text.data(), 1, text.size(), stdout);
    return 0;
  }
  kv::config::normalize(config);

  switch (kv::main::choose_mode(cl)) {
    case kv::main::Mode::keeper:
      return kv::main::run_keeper_mode();
    case kv::main::Mode::probe:
      return kv::main::run_probe_mode(config, cl.duration);
    case kv::main::Mode::audit:
      return kv::main::run_audit_mode(config);
    case kv::main::Mode::benchmark:
      return kv::main::run_benchmark_mode(config, cl.duration.value_or(2.0));
    case kv::main::Mode::cli:
      return kv::main::run_cli_mode(config);
    case kv::main::Mode::gui:
      break;
  }
  return kv::main::run_gui_mode(config, !cl.native_frame);
}
