#pragma once

// The threads that drain Sober's output streams into the launcher log, one
// per stream of each launch. They read to the end of the stream so that
// Sober never writes into a closed pipe; dropping the owner stops and joins
// those still reading (their pipes then close, as they would at our exit).

#include <cstddef>
#include <expected>
#include <memory>
#include <string>

#include "platform/owned_thread.h"
#include "platform/unique_fd.h"
#include "sober/launcher/launcher_log.h"

namespace kv::sober {

// The name every reader thread carries.
inline constexpr const char* kOutputReaderThreadName = "kv-sober-output";

class OutputReaders {
 public:
  OutputReaders() = default;
  OutputReaders(const OutputReaders&) = delete;
  OutputReaders& operator=(const OutputReaders&) = delete;

  // Starts a thread that adds every line of `fd` to `log` (or drops it,
  // without a log) until the stream ends; the error when the thread cannot
  // be created. Readers whose streams have ended are joined first.
  [[nodiscard]] std::expected<void, std::string> start(platform::UniqueFd fd, std::shared_ptr<LauncherLog> log);

  // Readers whose streams have not ended yet.
  [[nodiscard]] std::size_t reading() const;

 private:
  platform::ThreadSet readers_;
};

}  // namespace kv::sober
