#pragma once
// The Studio page: background media on the left, the glass look on the right.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ui/base/colors.h"
#include "ui/media/media.h"
#include "ui/media/media_import.h"
#include "ui/pages/page.h"

namespace kv::ui {

// The outcome of the last background change, shown under the Studio's buttons.
struct MediaStatus {
  std::string text;
  Rgba8 colour;
};

class StudioPage final : public TwoColumnPage {
 public:
  // The window's background, shared with the shell that paints it and takes
  // dropped files.
  struct Sources {
    MediaState& media;
    std::optional<BackgroundFrame>& frame;  // the frame the glass shows
    std::optional<MediaStatus>& status;
  };

  // What the page keeps between frames.
  struct State {
    // How "Browse Image or Video" asks the user for a file; called on the
    // picker's worker (tests put their own in).
    std::function<std::optional<std::string>()> pick = [] { return pick_media_file(); };
    // The accent field's text; the configured accent until the user types.
    std::optional<std::string> accent_text;
    // A file dropped while another is being imported waits here (the latest only).
    std::optional<std::string> queued_drop;
  };

  explicit StudioPage(Sources sources);

  [[nodiscard]] State& state() { return state_; }

  // Accent text typed into the hex field: applied when it is a valid colour.
  // Returns whether the configuration changed.
  bool apply_typed_accent(const PageContext& ctx);

  // Imports a file dropped onto the window on a job: the background changes
  // when it ends, or waits for the import already running.
  void import_dropped(const PageContext& ctx, std::string path);

 protected:
  void left_column(const PageContext& ctx) override;
  void right_column(const PageContext& ctx) override;

 private:
  void reset_to_atmospheric(const PageContext& ctx);
  void browse(const PageContext& ctx);
  void finish_import(const PageContext& ctx, StagedImport& staged,
                     const std::function<std::string(config::BgKind)>& success_text);
  bool gallery_row(const PageContext& ctx, std::size_t index, const std::string& entry, bool& remove);

  Sources sources_;
  State state_;
};

}  // namespace kv::ui
