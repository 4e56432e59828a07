#pragma once

// Turns the sober_* settings into Sober's config.json (merged into what Sober
// wrote) and the frame-rate cap of GlobalBasicSettings_13.xml; the one-click
// quality presets; the check of the user's custom FFlags text.

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/app_config.h"
#include "sober/launcher/fflag_allowlist.h"
#include "sober/launcher/sober_paths.h"

namespace kv::sober {

// Removed from "fflags" on every write; all but the last two may be emitted.
inline constexpr std::array<std::string_view, 17> kManagedFflags{
    "DFFlagTextureQualityOverrideEnabled",
    "DFIntTextureQualityOverride",
    "FIntDebugForceMSAASamples",
    "DFIntDebugFRMQualityLevelOverride",
    "DFIntCSGLevelOfDetailSwitchingDistance",
    "DFIntCSGLevelOfDetailSwitchingDistanceL12",
    "DFIntCSGLevelOfDetailSwitchingDistanceL23",
    "DFIntCSGLevelOfDetailSwitchingDistanceL34",
    "FIntFRMMaxGrassDistance",
    "FIntFRMMinGrassDistance",
    "FIntGrassMovementReducedMotionFactor",
    "DFFlagDebugPauseVoxelizer",
    "FFlagDebugSkyGray",
    "FFlagDebugGraphicsPreferVulkan",
    "FFlagDebugGraphicsPreferOpenGL",
    "DFIntTaskSchedulerTargetFps",
    "FFlagTaskSchedulerLimitTargetFpsTo2402",
};

// Flags the client no longer honours; the custom-FFlags check warns about them.
inline constexpr std::array<std::string_view, 8> kRetiredFflags{
    "FFlagMovePrerender",
    "FFlagAdServiceEnabled",
    "DFIntConnectionMTUSize",
    "DFIntTaskSchedulerTargetFps",
    "DFIntDebugDynamicRenderKiloPixels",
    "DFIntTimestepArbiterThresholdCFLThou",
    "FFlagTaskSchedulerLimitTargetFpsTo2402",
    "FFlagDebugDisableTelemetryEphemeralCounter",
};

struct QualityPresetChip {
  config::QualityPreset preset;
  std::string_view label;
  std::string_view description;
};

// The preset chips in the order they stand on the page.
extern const std::array<QualityPresetChip, 5> kQualityPresetChips;

// Chip label and description of one preset.
[[nodiscard]] const QualityPresetChip& quality_preset_chip(config::QualityPreset preset);

// Merges the settings into config.json and rewrites the frame-rate cap. The
// notices come in the order they were produced; the caller joins them with
// " · ". Files written before a failure stay written.
[[nodiscard]] std::expected<std::vector<std::string>, std::string> apply_sober_config(const SoberPaths& paths,
                                                                                      const config::AppConfig& config);

// Sets sober_quality_preset and the preset's fields, then normalises. Writes
// no file; the caller saves the configuration.
void apply_quality_preset(config::AppConfig& config, config::QualityPreset preset);

enum class FflagsTone { error, warning, success };

struct FflagsCheck {
  FflagsTone tone;
  std::string message;
  bool operator==(const FflagsCheck&) const = default;
};

// Nothing for empty text or an empty object; otherwise the message to show
// under the editor: retired flags by name, and every other flag the client
// will drop because `allowlist` does not hold it. Changes nothing: the writer
// still writes every entry.
[[nodiscard]] std::optional<FflagsCheck> check_custom_fflags(
    std::string_view text, const FflagAllowlist& allowlist = builtin_fflag_allowlist());

}  // namespace kv::sober
