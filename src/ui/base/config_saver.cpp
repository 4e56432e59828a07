#include "ui/base/config_saver.h"

#include <utility>

namespace kv::ui {

ConfigSaver::ConfigSaver() : ConfigSaver([](const config::AppConfig& c) { return config::save_default(c); }) {}

ConfigSaver::ConfigSaver(Write write) : write_(std::move(write)) {}

void ConfigSaver::save(const config::AppConfig& config) {
  if (auto written = write_(config); written) {
    last_ = {};
  } else {
    last_ = std::unexpected(written.error().message());
  }
}

std::optional<std::string> ConfigSaver::warning() const {
  if (last_) return std::nullopt;
  return "Settings not saved: " + last_.error();
}

}  // namespace kv::ui
