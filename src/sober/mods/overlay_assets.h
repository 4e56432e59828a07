#pragma once

// The user's fonts, sounds and skybox in Sober's asset overlay, the list of
// files the overlay holds, and their removal.

#include <array>
#include <cstdint>
#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "sober/launcher/sober_paths.h"
#include "sober/mods/mods_files.h"

namespace kv::sober {

struct OverlayFile {
  std::string relative;        // below asset_overlay, invalid UTF-8 replaced
  std::filesystem::path path;  // absolute
  std::uint64_t size = 0;      // bytes
  bool operator==(const OverlayFile&) const = default;
};

inline constexpr std::string_view kFontsFolder = "content/fonts";
inline constexpr std::string_view kSoundsFolder = "content/sounds";
inline constexpr std::string_view kSkyFolder = "content/sky";

// The client's UI font faces, all replaced by one user font.
inline constexpr std::array<std::string_view, 8> kFontFaces{
    "SourceSansPro-Regular.ttf", "SourceSansPro-Bold.ttf",  "SourceSansPro-Semibold.ttf", "GothamSSm-Medium.otf",
    "GothamSSm-Bold.otf",        "BuilderSans-Regular.otf", "BuilderSans-Medium.otf",     "BuilderSans-Bold.otf"};

struct SoundTarget {
  std::string_view file;
  std::string_view label;
};
inline constexpr std::array<SoundTarget, 4> kSoundTargets{{
    {"ouch.ogg", "Death Sound (ouch.ogg)"},
    {"action_jump.mp3", "Jump (action_jump.mp3)"},
    {"button.wav", "UI Click (button.wav)"},
    {"impact_generic.mp3", "Impact (impact_generic.mp3)"},
}};
inline constexpr std::string_view kDefaultSoundTarget = "ouch.ogg";

// Six faces of one picture; PNG data despite the .tex name.
inline constexpr std::array<std::string_view, 6> kSkyboxFaces{"sky512_bk.tex", "sky512_dn.tex", "sky512_ft.tex",
                                                              "sky512_lf.tex", "sky512_rt.tex", "sky512_up.tex"};
inline constexpr std::uint32_t kSkyboxSide = 512;

inline constexpr PickerSpec kFontPicker{"Select Custom Font", "Fonts (*.ttf *.otf)", "Fonts", "ttf otf"};
inline constexpr PickerSpec kSoundPicker{"Select Custom Audio File", "Audio (*.ogg *.wav *.mp3 *.flac)", "Audio",
                                         "ogg wav mp3 flac"};
inline constexpr PickerSpec kSkyboxPicker{"Select Custom Skybox Image", "Images (*.png *.jpg *.jpeg *.webp)", "Images",
                                          "png jpg jpeg webp"};

// Every entry below asset_overlay that is not a folder, sorted by
// `relative`. No link is followed: a link is listed as an entry of its own
// (so the user can remove it), and the walk is bounded in depth and count
// (platform::ContainedDir::list_files). A missing or linked overlay gives an
// empty list.
[[nodiscard]] std::vector<OverlayFile> list_overlay_files(const sober::SoberPaths& paths);

// Copies one font over all eight faces (read as read_picked_file does,
// bounded by kMaxUserFileBytes). Notice or error.
[[nodiscard]] std::expected<std::string, std::string> install_font(const sober::SoberPaths& paths,
                                                                   const std::filesystem::path& font_file);

// How long fc-match and an ffmpeg conversion may run before they are killed.
inline constexpr std::chrono::milliseconds kFcMatchTimeout{10'000};
inline constexpr std::chrono::milliseconds kConvertTimeout{60'000};

// Resolves a family name with fc-match, then install_font. Notice or error.
[[nodiscard]] std::expected<std::string, std::string> install_system_font(
    const sober::SoberPaths& paths, std::string_view family, std::chrono::milliseconds timeout = kFcMatchTimeout);

// Removes content/fonts. Notice or error; a folder the sandbox keeps
// refilling stops within `limits` with a line saying it is still changing.
[[nodiscard]] std::expected<std::string, std::string> reset_fonts(const sober::SoberPaths& paths,
                                                                  const platform::RemoveLimits& limits = {});

// The lower-cased extension as the sound rules see it: after the file name's
// last dot unless that dot starts the name; empty when missing or not UTF-8.
[[nodiscard]] std::string sound_extension(const std::filesystem::path& path);

// Whether `target` is one of the file names of kSoundTargets (exact bytes).
[[nodiscard]] bool is_sound_target(std::string_view target) noexcept;

// Copies (same extension, or no ffmpeg) or converts with ffmpeg the audio
// file to content/sounds/<target>. The file is opened as open_picked_file
// does; ffmpeg reads it from its standard input only and writes into a
// private folder of ours, and the result is copied in like any other file.
// A target outside kSoundTargets is refused before anything is touched.
// Notice or error.
[[nodiscard]] std::expected<std::string, std::string> install_sound(const sober::SoberPaths& paths,
                                                                    const std::filesystem::path& audio_file,
                                                                    std::string_view target,
                                                                    std::chrono::milliseconds timeout = kConvertTimeout);

// Scales a picture to 512 × 512 (layout kept) and writes it to the six faces.
[[nodiscard]] std::expected<std::string, std::string> install_skybox(const sober::SoberPaths& paths,
                                                                     const std::filesystem::path& image_file);

// Deletes one entry the listing named (`path` as in OverlayFile::path): the
// entry itself, never what a link points at, and never anything outside the
// overlay. A file already gone, or one that cannot be removed, is not
// reported (it simply stays listed); a refusal is.
[[nodiscard]] std::expected<void, std::string> remove_overlay_file(const sober::SoberPaths& paths,
                                                                   const std::filesystem::path& path);

// Removes the whole overlay. Notice or error, bounded as reset_fonts is.
[[nodiscard]] std::expected<std::string, std::string> wipe_overlay(const sober::SoberPaths& paths,
                                                                   const platform::RemoveLimits& limits = {});

}  // namespace kv::sober
