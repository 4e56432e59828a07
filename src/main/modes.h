#pragma once

// One function per program mode; each lives in its own mode_*.cpp and returns
// the process exit status.

#include <optional>

#include "config/app_config.h"

namespace kv::main {

int run_gui_mode(const config::AppConfig& config, bool frameless);
int run_cli_mode(const config::AppConfig& config);
int run_benchmark_mode(const config::AppConfig& config, double duration_s);
int run_probe_mode(const config::AppConfig& config, std::optional<double> duration_s);
int run_audit_mode(const config::AppConfig& config);
int run_keeper_mode();

}  // namespace kv::main
