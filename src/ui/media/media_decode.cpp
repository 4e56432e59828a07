#include "ui/media/media_decode.h"

namespace kv::ui {

// Seam: decoding goes through the shared image module (with its decoded-size
// guard) once it is in the tree; until then no picture decodes.
std::expected<DecodedPicture, std::string> decode_still(const std::string&) {
  return std::unexpected(std::string("image decoding is not available in this build"));
}

std::optional<std::vector<DecodedGifFrame>> decode_gif_frames(const std::string&, std::size_t) { return std::nullopt; }

}  // namespace kv::ui
