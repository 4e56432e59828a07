#pragma once

// SIGTERM, SIGINT and SIGHUP end the GUI and --cli the way their own close
// does (the engine stops and lets go of every key, then the program exits
// with status 0). The handler only writes a byte into a pipe; the main loop
// watches the pipe's reading end.

#include <cstdint>
#include <expected>
#include <string>

#include "platform/unique_fd.h"

namespace kv::main {

class QuitSignals {
 public:
  // At most one at a time in a process; the previous actions come back when
  // it is dropped.
  [[nodiscard]] static std::expected<QuitSignals, std::string> install();
  QuitSignals(QuitSignals&& other) noexcept;
  QuitSignals& operator=(QuitSignals&&) = delete;
  ~QuitSignals();

  // Readable once one of the signals came (and stays so).
  [[nodiscard]] int fd() const noexcept { return read_.get(); }
  // Waits up to `ns` for one of the signals; true once one came.
  [[nodiscard]] bool wait(std::uint64_t ns) const;

 private:
  QuitSignals() = default;
  platform::UniqueFd read_;
  platform::UniqueFd write_;
  bool installed_ = false;
};

}  // namespace kv::main
