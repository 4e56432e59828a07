#pragma once

// The program's side of the kernel module's node /dev/korvanteth: the
// records (declared once, with the module, in kmod/korvanteth_ioctl.h), the
// version probe, parameter sets and counter reads.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <type_traits>

#include "korvanteth_ioctl.h"
#include "platform/unique_fd.h"

namespace kv::engine {

inline constexpr const char* kKernelNodePath = "/dev/korvanteth";

inline constexpr unsigned long kKvIocSet = KV_IOC_SET;
inline constexpr unsigned long kKvIocStats = KV_IOC_STATS;
inline constexpr unsigned long kKvIocSetV2 = KV_IOC_SET_V2;
inline constexpr unsigned long kKvIocInfo = KV_IOC_INFO;
// The numbers carry the records' sizes: these are the ones every module
// release has answered to.
static_assert(kKvIocSet == 0x400C6B01);
static_assert(kKvIocStats == 0x80106B02);
static_assert(kKvIocSetV2 == 0x40386B03);
static_assert(kKvIocInfo == 0x80586B04);

// The module's records, zeroed when made. The field names are the module's.
struct KernelParams : kv_params {
  KernelParams() noexcept : kv_params{} {}
  // No padding (asserted below), so equal bytes are equal fields.
  bool operator==(const KernelParams& other) const noexcept {
    const kv_params& mine = *this;
    const kv_params& theirs = other;
    return std::memcmp(&mine, &theirs, sizeof(kv_params)) == 0;
  }
};
struct KernelParamsV1 : kv_params_v1 {
  KernelParamsV1() noexcept : kv_params_v1{} {}
};
struct KernelInfo : kv_info {
  KernelInfo() noexcept : kv_info{} {}
};
struct KernelStatsRecord : kv_stats {
  KernelStatsRecord() noexcept : kv_stats{} {}
  // {presses, jitter_ns}, in the record's order.
  KernelStatsRecord(std::uint64_t presses_seen, std::uint64_t jitter) noexcept : kv_stats{presses_seen, jitter} {}
};

// The layout every module release has read: offsets of the fields as they
// have always been, and no padding anywhere.
static_assert(sizeof(KernelParams) == 56 && std::has_unique_object_representations_v<kv_params>);
static_assert(offsetof(kv_params, hold_us) == 4);
static_assert(offsetof(kv_params, min_gap_us) == 8);
static_assert(offsetof(kv_params, arm_us) == 12);
static_assert(offsetof(kv_params, tap_us) == 16);
static_assert(offsetof(kv_params, ramp_start_rate) == 20);
static_assert(offsetof(kv_params, ramp_ms) == 24);
static_assert(offsetof(kv_params, fps) == 28);
static_assert(offsetof(kv_params, edges_per_frame) == 32);
static_assert(offsetof(kv_params, primary_code) == 36);
static_assert(offsetof(kv_params, secondary_code) == 38);
static_assert(offsetof(kv_params, trigger_code) == 40);
static_assert(offsetof(kv_params, boost_code) == 42);
static_assert(offsetof(kv_params, estop_code) == 44);
static_assert(offsetof(kv_params, reserved0) == 46);
static_assert(offsetof(kv_params, mode) == 48);
static_assert(offsetof(kv_params, profile) == 49);
static_assert(offsetof(kv_params, dual_active) == 50);
static_assert(offsetof(kv_params, flags) == 51);
static_assert(offsetof(kv_params, wave_burst_count) == 52);
static_assert(offsetof(kv_params, wave_flush_100us) == 53);
static_assert(offsetof(kv_params, reserved1) == 54);
static_assert(sizeof(KernelParamsV1) == 12 && std::has_unique_object_representations_v<kv_params_v1>);
static_assert(offsetof(kv_params_v1, primary_code) == 8);
static_assert(offsetof(kv_params_v1, reserved) == 10);
static_assert(sizeof(KernelInfo) == 88 && std::has_unique_object_representations_v<kv_info>);
static_assert(offsetof(kv_info, t2f_ns) == 40);
static_assert(offsetof(kv_info, missed) == 56);
static_assert(offsetof(kv_info, reserved0) == 64);
static_assert(offsetof(kv_info, active) == 72);
static_assert(offsetof(kv_info, version) == 84);
static_assert(sizeof(KernelStatsRecord) == 16 && offsetof(kv_stats, jitter_ns) == 8);

inline constexpr std::uint8_t kKernelFlagArmed = KV_FLAG_ARMED;
inline constexpr std::uint8_t kKernelFlagSecondaryMouse = KV_FLAG_SECONDARY_MOUSE;
inline constexpr std::uint8_t kKernelFlagStart = KV_FLAG_START;
// Version 3 on: armed but paused (nothing pressed, every key up, the trigger
// still followed). A version-2 module refuses the bit (EINVAL).
inline constexpr std::uint8_t kKernelFlagPaused = KV_FLAG_PAUSED;
// The first module version that knows kKernelFlagPaused.
inline constexpr std::uint32_t kKernelPauseVersion = 3;

// The module refuses (EINVAL) a rate above this many presses a second per
// channel, for the rate and the ramp's start rate alike, and a fixed hold
// (hold width not 0) under kKernelMinHoldUs.
inline constexpr std::uint32_t kKernelMaxRate = KV_MAX_RATE;
inline constexpr std::uint32_t kKernelMinHoldUs = KV_MIN_HOLD_US;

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

}  // namespace kv::engine
