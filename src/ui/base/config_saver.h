#pragma once
// The one place the GUI saves the configuration. Every page and the shell
// save through it; it keeps the outcome of the last save, and the header
// shows a failed one until a later save succeeds.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <system_error>

#include "config/app_config.h"

namespace kv::ui {

class ConfigSaver {
 public:
  using Write = std::function<std::expected<void, std::error_code>(const config::AppConfig&)>;

  // Saves with config::save_default unless given another writer.
  ConfigSaver();
  explicit ConfigSaver(Write write);

  // Writes the whole record and keeps the result (last()); the values stay
  // in memory whether or not the write succeeded.
  void save(const config::AppConfig& config);

  // The result of the last save (success before the first).
  [[nodiscard]] const std::expected<void, std::string>& last() const { return last_; }
  // The header's warning while the last save failed, e.g.
  // "Settings not saved: Not a directory".
  [[nodiscard]] std::optional<std::string> warning() const;

 private:
  Write write_;
  std::expected<void, std::string> last_;
};

}  // namespace kv::ui
