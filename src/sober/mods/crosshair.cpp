#include "sober/mods/crosshair.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <system_error>
#include <vector>

namespace kv::sober {
namespace fs = std::filesystem;
using config::CrosshairStyle;
using platform::Image;

namespace {

// The limit decides whether to shrink, the fit says how far: a 64 × 64 picture is kept as it is, a
// 65 × 65 one must fit into 48 × 48.
constexpr std::uint32_t kImportLimit = 64;
constexpr std::uint32_t kImportFit = 48;
constexpr std::array<std::uint8_t, 4> kOutline{10, 12, 16, 235};

}  // namespace

std::string_view crosshair_label(CrosshairStyle style) noexcept {
  switch (style) {
    case CrosshairStyle::precision_dot: return "Dot";
    case CrosshairStyle::tactical_cross: return "Cross";
    case CrosshairStyle::hollow_ring: return "Ring";
    case CrosshairStyle::blade_diamond: return "Blade";
    case CrosshairStyle::t_sight: return "T-Sight";
  }
  // Reached only by a value outside the enumerators; the switch has no default, so that compilers
  // can warn about a style left out.
  return "Blade";
}

fs::path cursor_folder(const sober::SoberPaths& paths) { return paths.asset_overlay / kCursorFolder; }

// Works in two passes: the first marks the shape in `mask`, the second colours it. The outline
// needs the finished mask, because a pixel's right and lower neighbours come later in the scan.
Image render_crosshair(const config::CrosshairConfig& crosshair) {
  // Settings out of range are pulled in rather than refused: size to 16–64, thickness to 1–6, gap
  // to at most 14.
  const std::uint32_t n = std::clamp<std::uint32_t>(crosshair.size_px, 16, 64);
  const std::uint32_t k = crosshair.thickness_px == 0 ? 1 : std::min<std::uint32_t>(crosshair.thickness_px, 6);
  const float g = static_cast<float>(std::min<std::uint32_t>(crosshair.gap_px, 14));
  const auto rgb = config::parse_hex_rgb(crosshair.color_hex);

  // Single precision on purpose: the pixel sets follow from these exact sums.
  const float c = (static_cast<float>(n) - 1.0f) / 2.0f;
  // Half the thickness, measured to either side of the centre line. With n = 32 the centre is
  // 15.5, between two pixels, so a thickness of 1 (h = 0.5) covers rows 15 and 16.
  const float h = static_cast<float>(k) / 2.0f;
  // The second term keeps the arm 3 px longer than the gap: n = 32 gives 14.08, but a gap of 12
  // raises it to 15. The ring and the diamond are scaled from `arm`, so a large gap widens them
  // too.
  const float arm = std::max(0.44f * static_cast<float>(n), g + 3.0f);
  const float dot_r = 1.4f + h;
  const float small_dot_r = 0.9f * h + 0.8f;
  const float ring_r = std::max(0.72f * arm, 5.0f);
  // The floor matters at thickness 1, where h is 0.5: the ring then reaches 0.9 px to each side of
  // its radius.
  const float ring_a = std::max(h, 0.9f);
  const float diamond = std::max(0.78f * arm, 6.0f);
  const float diamond_b = std::max(1.25f * h, 1.0f);

  // `along` is compared with its sign, so a caller passes an absolute value for arms on both sides
  // and a signed one for a single arm.
  auto on_arm = [&](float along, float across) { return g <= along && along <= arm && std::fabs(across) <= h; };

  std::vector<std::uint8_t> mask(static_cast<std::size_t>(n) * n, 0);
  for (std::uint32_t y = 0; y < n; ++y) {
    for (std::uint32_t x = 0; x < n; ++x) {
      const float dx = static_cast<float>(x) - c;
      const float dy = static_cast<float>(y) - c;
      const float d = std::sqrt(dx * dx + dy * dy);
      const float adx = std::fabs(dx);
      const float ady = std::fabs(dy);
      bool in = false;
      // A distance is never below 0, so -1 means that the style takes no extra centre dot.
      float dot_limit = -1.0f;
      switch (crosshair.style) {
        case CrosshairStyle::precision_dot:
          in = d <= dot_r;
          break;
        case CrosshairStyle::tactical_cross:
          in = on_arm(adx, dy) || on_arm(ady, dx);
          dot_limit = small_dot_r;
          break;
        // y grows downwards, so the signed `dy` keeps only the arm below the centre and leaves out
        // the upper one.
        case CrosshairStyle::t_sight:
          in = on_arm(adx, dy) || on_arm(dy, dx);
          dot_limit = small_dot_r;
          break;
        case CrosshairStyle::hollow_ring:
          in = std::fabs(d - ring_r) <= ring_a;
          dot_limit = 1.35f;
          break;
        // The sum of both offsets is the same all along a diamond's edge, as the distance is along
        // a circle.
        case CrosshairStyle::blade_diamond:
          in = std::fabs(adx + ady - diamond) <= diamond_b;
          dot_limit = 1.45f;
          break;
      }
      if (!in && crosshair.center_dot && d <= dot_limit) in = true;
      mask[static_cast<std::size_t>(y) * n + x] = in ? 1 : 0;
    }
  }

  Image img = Image::blank(n, n, platform::Channels::rgba, 8);
  auto put = [&](std::uint32_t x, std::uint32_t y, std::array<std::uint8_t, 4> px) {
    // Four bytes per pixel, row by row: with n = 32, pixel x = 1, y = 2 starts at (2 * 32 + 1) * 4
    // = 260.
    std::copy(px.begin(), px.end(), img.pixels.begin() + (static_cast<std::ptrdiff_t>(y) * n + x) * 4);
  };
  for (std::uint32_t y = 0; y < n; ++y) {
    for (std::uint32_t x = 0; x < n; ++x) {
      if (mask[static_cast<std::size_t>(y) * n + x] != 0) {
        put(x, y, {rgb[0], rgb[1], rgb[2], 255});
        continue;
      }
      // A pixel outside the shape gets the outline when one of its eight neighbours is in the
      // shape. Only the mask is asked, not the picture, so the outline stays one pixel wide.
      if (!crosshair.outline) continue;
      bool touches = false;
      for (int oy = -1; oy <= 1 && !touches; ++oy) {
        for (int ox = -1; ox <= 1 && !touches; ++ox) {
          // Signed, so that the neighbour left of x = 0 is -1 and is skipped instead of wrapping
          // to a huge index.
          const std::int64_t nx = static_cast<std::int64_t>(x) + ox;
          const std::int64_t ny = static_cast<std::int64_t>(y) + oy;
          if ((ox == 0 && oy == 0) || nx < 0 || ny < 0 || nx >= n || ny >= n) continue;
          touches = mask[static_cast<std::size_t>(ny) * n + static_cast<std::size_t>(nx)] != 0;
        }
      }
      if (touches) put(x, y, kOutline);
    }
  }
  return img;
}

namespace {

constexpr std::array<std::string_view, 2> kWrittenCursors{kArrowCursor, kArrowFarCursor};

}  // namespace

std::expected<std::string, std::string> install_crosshair(const sober::SoberPaths& paths,
                                                          const config::CrosshairConfig& crosshair) {
  const fs::path folder = cursor_folder(paths);
  const auto png = platform::encode_png(render_crosshair(crosshair));
  if (!png) return std::unexpected(fmt::format("Failed saving {}: {}", (folder / kArrowCursor).string(), png.error()));
  auto written = write_overlay_files(paths, kCursorFolder, kWrittenCursors, *png,
                                     "Failed creating cursor overlay dir: ", [&](std::string_view name) {
                                       return fmt::format("Failed saving {}: ", (folder / name).string());
                                     });
  if (!written) return std::unexpected(written.error());
  return fmt::format("Installed {} ({} px) cursor to Sober asset_overlay (relaunch Sober to apply).",
                     crosshair_label(crosshair.style), crosshair.size_px);
}

std::expected<std::string, std::string> import_cursor_png(const sober::SoberPaths& paths, const fs::path& file) {
  auto decoded = decode_picked_image(paths, file, {.channels = platform::Channels::rgba, .force_8bit = true});
  if (!decoded) return std::unexpected(fmt::format("Invalid cursor image: {}", decoded.error()));
  Image img = std::move(*decoded);
  if (img.width > kImportLimit || img.height > kImportLimit) {
    const auto fit = platform::fit_within(img.width, img.height, kImportFit, kImportFit);
    img = platform::resize_lanczos3(img, fit.width, fit.height);
  }
  const auto png = platform::encode_png(img);
  if (!png) return std::unexpected(fmt::format("Failed writing {}: {}", kArrowCursor, png.error()));
  auto written = write_overlay_files(paths, kCursorFolder, kWrittenCursors, *png, "",
                                     [](std::string_view name) { return fmt::format("Failed writing {}: ", name); });
  if (!written) return std::unexpected(written.error());
  return fmt::format("Installed custom cursor PNG ({}) to Sober asset_overlay.", display_file_name(file));
}

std::expected<std::string, std::string> restore_vanilla_cursors(const sober::SoberPaths& paths) {
  constexpr std::string_view kNone = "No custom cursor files were installed.";
  // Nothing is created here: a missing overlay just means there is nothing to remove.
  auto overlay = overlay_location(paths, false);
  if (!overlay) {
    if (overlay.error().missing()) return std::string(kNone);
    return std::unexpected(mods_failure(overlay.error()));
  }
  unsigned removed = 0;
  // The I-beam file is deleted as well, although installing and importing write only the two arrow
  // files.
  for (std::string_view name : {kArrowCursor, kArrowFarCursor, kIBeamCursor}) {
    auto gone = overlay->dir.remove_file(overlay->rel / kCursorFolder / name);
    if (gone) {
      ++removed;
    } else if (!gone.error().missing()) {
      // A file that is already gone is no failure, but anything else stops the loop; files deleted
      // before that stay deleted.
      return std::unexpected(mods_failure(gone.error()));
    }
  }
  if (removed == 0) return std::string(kNone);
  return fmt::format("Removed {} custom cursor file(s) — vanilla cursors restored.", removed);
}

}  // namespace kv::sober
