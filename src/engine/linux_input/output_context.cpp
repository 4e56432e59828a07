#include "engine/linux_input/output_context.h"

#include <utility>

#include "engine/linux_input/raw_syscall.h"

namespace kv::engine {

namespace {
constexpr unsigned long kUiDevDestroy = 0x5502;
}

OutputContext::OutputContext(platform::UniqueFd keyboard, platform::UniqueFd mouse, bool owns_devices) noexcept
    : keyboard_(std::move(keyboard)), mouse_(std::move(mouse)), owns_devices_(owns_devices) {}

OutputContext::OutputContext(OutputContext&& other) noexcept
    : keyboard_(std::move(other.keyboard_)),
      mouse_(std::move(other.mouse_)),
      keyboard_loan_(std::move(other.keyboard_loan_)),
      mouse_loan_(std::move(other.mouse_loan_)),
      owns_devices_(std::exchange(other.owns_devices_, false)) {}

OutputContext& OutputContext::operator=(OutputContext&& other) noexcept {
  if (this != &other) {
    release_devices();
    keyboard_ = std::move(other.keyboard_);
    mouse_ = std::move(other.mouse_);
    keyboard_loan_ = std::move(other.keyboard_loan_);
    mouse_loan_ = std::move(other.mouse_loan_);
    owns_devices_ = std::exchange(other.owns_devices_, false);
  }
  return *this;
}

OutputContext::~OutputContext() { release_devices(); }

void OutputContext::release_devices() noexcept {
  if (owns_devices_) {
    // Errors are ignored: closing the descriptor removes the device anyway.
    if (keyboard_.valid()) (void)raw_ioctl(keyboard_.get(), kUiDevDestroy, 0);
    if (mouse_.valid()) (void)raw_ioctl(mouse_.get(), kUiDevDestroy, 0);
  }
  keyboard_.reset();
  mouse_.reset();
  keyboard_loan_.reset();
  mouse_loan_.reset();
  owns_devices_ = false;
}

}  // namespace kv::engine
