#pragma once

// The program's side of the kernel module's node /dev/korvanteth: its
// records, the version probe, parameter sets and counter reads.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/unique_fd.h"

namespace kv::input {

inline constexpr const char* kKernelNodePath = "/dev/korvanteth";

inline constexpr unsigned long kKvIocSet = 0x400C6B01;
inline constexpr unsigned long kKvIocStats = 0x80106B02;
inline constexpr unsigned long kKvIocSetV2 = 0x40386B03;
inline constexpr unsigned long kKvIocInfo = 0x80586B04;

// Little-endian on the only target, so plain fields give the module's layout.
struct KernelParams {
  std::uint32_t rate = 0;
  std::uint32_t hold_us = 0;
  std::uint32_t min_gap_us = 0;
  std::uint32_t arm_us = 0;
  std::uint32_t tap_us = 0;
  std::uint32_t ramp_start_rate = 0;
  std::uint32_t ramp_ms = 0;
  std::uint32_t fps = 0;
  std::uint32_t edges_per_frame = 0;
  std::uint16_t primary_code = 0;
  std::uint16_t secondary_code = 0;
  std::uint16_t trigger_code = 0;
  std::uint16_t boost_code = 0;
  std::uint16_t estop_code = 0;
  std::uint16_t reserved0 = 0;
  std::uint8_t mode = 0;
  std::uint8_t profile = 0;
  std::uint8_t dual_active = 0;
  std::uint8_t flags = 0;
  std::uint8_t wave_burst_count = 0;
  std::uint8_t wave_flush_100us = 0;
  std::uint16_t reserved1 = 0;
  bool operator==(const KernelParams&) const = default;
};
static_assert(sizeof(KernelParams) == 56);
static_assert(offsetof(KernelParams, fps) == 28);
static_assert(offsetof(KernelParams, primary_code) == 36);
static_assert(offsetof(KernelParams, trigger_code) == 40);
static_assert(offsetof(KernelParams, reserved0) == 46);
static_assert(offsetof(KernelParams, mode) == 48);
static_assert(offsetof(KernelParams, flags) == 51);
static_assert(offsetof(KernelParams, wave_flush_100us) == 53);
static_assert(offsetof(KernelParams, reserved1) == 54);

inline constexpr std::uint8_t kKernelFlagArmed = 1;
inline constexpr std::uint8_t kKernelFlagSecondaryMouse = 2;
inline constexpr std::uint8_t kKernelFlagStart = 4;
// Version 3 on: armed but paused (nothing pressed, every key up, the trigger
// still followed). A version-2 module refuses the bit (EINVAL).
inline constexpr std::uint8_t kKernelFlagPaused = 8;
// The first module version that knows kKernelFlagPaused.
inline constexpr std::uint32_t kKernelPauseVersion = 3;

// The module refuses (EINVAL) a rate above this many presses a second per
// channel, for the rate and the ramp's start rate alike, and a fixed hold
// (hold width not 0) under kKernelMinHoldUs.
inline constexpr std::uint32_t kKernelMaxRate = 10000;
inline constexpr std::uint32_t kKernelMinHoldUs = 50;

struct KernelParamsV1 {
  std::uint32_t rate = 0;
  std::uint32_t hold_us = 0;
  std::uint16_t primary_code = 0;
  std::uint16_t reserved = 0;
};
static_assert(sizeof(KernelParamsV1) == 12);
static_assert(offsetof(KernelParamsV1, primary_code) == 8);
static_assert(offsetof(KernelParamsV1, reserved) == 10);

struct KernelInfo {
  std::uint64_t primary_presses = 0;
  std::uint64_t secondary_presses = 0;
  std::uint64_t max_jitter_ns = 0;
  std::uint64_t jitter_sum_ns = 0;
  std::uint64_t jitter_samples = 0;
  std::uint64_t t2f_ns = 0;
  std::uint64_t t2f_min_ns = 0;
  std::uint64_t missed = 0;
  std::uint64_t reserved0 = 0;
  std::uint32_t active = 0;
  std::uint32_t reserved1 = 0;
  std::uint32_t reserved2 = 0;
  std::uint32_t version = 0;
};
static_assert(sizeof(KernelInfo) == 88);
static_assert(offsetof(KernelInfo, t2f_ns) == 40);
static_assert(offsetof(KernelInfo, missed) == 56);
static_assert(offsetof(KernelInfo, active) == 72);
static_assert(offsetof(KernelInfo, version) == 84);

struct KernelStatsRecord {
  std::uint64_t presses = 0;
  std::uint64_t jitter_ns = 0;
};
static_assert(sizeof(KernelStatsRecord) == 16);

[[nodiscard]] KernelParamsV1 to_v1(const KernelParams& p) noexcept;

// The record with no trigger and not armed: the module releases every key it
// holds, starts nothing and gives the engine up.
[[nodiscard]] KernelParams disarmed(const KernelParams& p) noexcept;

// The record as sent while paused to a module of version 3 or later: the
// same record with kKernelFlagPaused when it is armed (a disarming record
// is left as it is).
[[nodiscard]] KernelParams paused_form(const KernelParams& p) noexcept;

// Why the module would refuse an armed record whose keys clash (the
// emergency-stop key equal to the trigger, the secondary output equal to the
// primary), as a message for the user; nothing for any other record.
[[nodiscard]] std::optional<std::string> kernel_params_conflict(const KernelParams& p);

// The open node, its version and the record the module last accepted.
class KernelDevice {
 public:
  // Opens the node read-write and probes the version with KV_IOC_INFO.
  [[nodiscard]] static std::expected<KernelDevice, std::string> open(
      const std::filesystem::path& node = kKernelNodePath);

  [[nodiscard]] bool v2() const noexcept { return v2_; }
  // The version KV_IOC_INFO reported at the open; 1 when it failed.
  [[nodiscard]] std::uint32_t version() const noexcept { return version_; }
  [[nodiscard]] int fd() const noexcept { return fd_.get(); }
  [[nodiscard]] const KernelParams& params() const noexcept { return params_; }

  // Sends the record (KV_IOC_SET_V2, or KV_IOC_SET with the short record on a
  // version-1 module) and stores it once the module accepted it; a refused
  // record leaves the stored one, which the module still runs. A record with
  // clashing keys is refused before it is sent (kernel_params_conflict).
  // While paused it sends the record's disarmed form, and the stored one
  // waits for the resume.
  [[nodiscard]] std::expected<void, std::string> set(const KernelParams& params);

  // Pausing makes the module press nothing and release every output key at
  // once, on both channels; resuming sends the stored record again without
  // the start flag, so that an emergency stop stays in force.
  // From version 3 on the pause is the stored record with kKernelFlagPaused:
  // the module keeps the engine for this file and follows the trigger, so
  // that at the resume a trigger still held fires again (hold mode), while a
  // run toggled on before or during the pause stays off until the player
  // toggles again. Another file's arming record (another session's program)
  // takes a paused engine over; while that file keeps it, the resume fails
  // (EBUSY) and paused() stays true. A version-2 module is disarmed instead (it forgets the
  // trigger and gives the engine up): there, after a resume, only the next
  // trigger press fires. A pause or resume the module refused leaves
  // paused() as it was. A version-1 module cannot pause at all: the call
  // fails, yet paused() takes the new value, so that set() keeps sending the
  // disarmed record while paused.
  [[nodiscard]] std::expected<void, std::string> set_paused(bool paused);
  [[nodiscard]] bool paused() const noexcept { return paused_; }
  [[nodiscard]] std::expected<KernelInfo, long> info() const;
  [[nodiscard]] std::expected<KernelStatsRecord, long> stats() const;

  // A set of the stored record with no trigger and not armed (errors
  // ignored), then close.
  void stop() noexcept;

 private:
  platform::UniqueFd fd_;
  [[nodiscard]] std::expected<void, std::string> send(const KernelParams& params);
  // What set() and set_paused() send for a record while paused.
  [[nodiscard]] KernelParams while_paused(const KernelParams& params) const noexcept;

  bool v2_ = false;
  std::uint32_t version_ = 1;
  bool paused_ = false;
  KernelParams params_{};
};

}  // namespace kv::input
