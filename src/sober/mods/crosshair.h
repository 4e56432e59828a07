#pragma once

// The crosshair cursor: a pixel crosshair drawn from the crosshair settings
// and installed as the Roblox client's mouse cursor in Sober's asset overlay,
// a user's own PNG installed the same way, and the client's cursors restored.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "config/app_config.h"
#include "platform/image.h"
#include "sober/launcher/sober_paths.h"
#include "sober/mods/mods_files.h"

namespace kv::sober {

inline constexpr std::string_view kCursorFolder = "content/textures/Cursors/KeyboardMouse";
inline constexpr std::string_view kArrowCursor = "ArrowCursor.png";
inline constexpr std::string_view kArrowFarCursor = "ArrowFarCursor.png";
inline constexpr std::string_view kIBeamCursor = "IBeamCursor.png";

inline constexpr PickerSpec kCursorPicker{"Select Custom Cursor PNG", "PNG Images (*.png)", "PNG Image", "png"};

// "Dot", "Cross", "Ring", "Blade", "T-Sight".
[[nodiscard]] std::string_view crosshair_label(config::CrosshairStyle style) noexcept;

// asset_overlay/content/textures/Cursors/KeyboardMouse
[[nodiscard]] std::filesystem::path cursor_folder(const sober::SoberPaths& paths);

// A square RGBA 8-bit picture, transparent where nothing is drawn. Pure.
[[nodiscard]] platform::Image render_crosshair(const config::CrosshairConfig& crosshair);

// Renders and writes ArrowCursor.png and ArrowFarCursor.png. Notice or error.
[[nodiscard]] std::expected<std::string, std::string> install_crosshair(const sober::SoberPaths& paths,
                                                                        const config::CrosshairConfig& crosshair);

// Installs a picture file as both cursor files, shrunk to fit 48 × 48 when
// either side is above 64. Notice or error.
[[nodiscard]] std::expected<std::string, std::string> import_cursor_png(const sober::SoberPaths& paths,
                                                                        const std::filesystem::path& file);

// Deletes the three cursor files we may have written. Notice or error.
[[nodiscard]] std::expected<std::string, std::string> restore_vanilla_cursors(const sober::SoberPaths& paths);

}  // namespace kv::sober
