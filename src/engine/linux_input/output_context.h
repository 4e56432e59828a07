#pragma once

// The devices the output worker writes to. Devices created for one engine run
// are destroyed (UI_DEV_DESTROY) when the context is dropped; devices lent by
// the keeper are only closed so they outlive the run.

#include <cstdint>
#include <utility>

#include "platform/unique_fd.h"

namespace kv::engine {

class OutputContext {
 public:
  OutputContext() noexcept = default;
  OutputContext(platform::UniqueFd keyboard, platform::UniqueFd mouse, bool owns_devices) noexcept;
  OutputContext(const OutputContext&) = delete;
  OutputContext& operator=(const OutputContext&) = delete;
  OutputContext(OutputContext&& other) noexcept;
  OutputContext& operator=(OutputContext&& other) noexcept;
  ~OutputContext();

  [[nodiscard]] int keyboard_fd() const noexcept { return keyboard_.get(); }
  // -1 when there is no virtual mouse.
  [[nodiscard]] int mouse_fd() const noexcept { return mouse_.get(); }
  [[nodiscard]] bool owns_devices() const noexcept { return owns_devices_; }

  // The keeper connections the devices were borrowed over, closed with the
  // devices: the keeper then releases every key still down on them.
  void keep_loans(platform::UniqueFd keyboard_loan, platform::UniqueFd mouse_loan) noexcept {
    keyboard_loan_ = std::move(keyboard_loan);
    mouse_loan_ = std::move(mouse_loan);
  }

  // Mouse buttons BTN_LEFT..BTN_TASK (0x110..0x117) go to the mouse when there
  // is one; everything else to the keyboard.
  [[nodiscard]] int fd_for_code(std::uint16_t code) const noexcept {
    return ((code & 0xFFF8u) == 0x110u && mouse_.valid()) ? mouse_.get() : keyboard_.get();
  }

 private:
  void release_devices() noexcept;

  platform::UniqueFd keyboard_;
  platform::UniqueFd mouse_;
  platform::UniqueFd keyboard_loan_;
  platform::UniqueFd mouse_loan_;
  bool owns_devices_ = false;
};

}  // namespace kv::engine
