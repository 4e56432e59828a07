#include <chrono>

#include "platform/files.h"
#include "platform/process.h"
#include "platform/text.h"
#include "ui/media/media.h"

namespace kv::ui {

namespace {

enum class PickOutcome { chosen, cancelled, nothing };

// Runs one picker program; a non-zero exit means the user cancelled.
PickOutcome run_picker(const std::vector<std::string>& argv, std::string& out) {
  platform::RunOptions opts;
  opts.capture_stdout = true;
  auto run = platform::run_process(argv, opts);
  if (!run) return PickOutcome::nothing;
  if (!run->status.success()) return PickOutcome::cancelled;
  out = std::string(platform::trim(platform::utf8_lossy(run->out)));
  return out.empty() ? PickOutcome::nothing : PickOutcome::chosen;
}

}  // namespace

std::optional<std::string> pick_media_file() {
  std::string path;
  if (platform::find_on_path("kdialog")) {
    switch (run_picker({"kdialog", "--title", "Select Background Image or Video", "--getopenfilename", ".",
                        "Media Files (*.png *.jpg *.jpeg *.webp *.bmp *.gif *.mp4 *.webm *.mkv *.mov *.m4v)"},
                       path)) {
      case PickOutcome::chosen: return path;
      case PickOutcome::cancelled: return std::nullopt;
      case PickOutcome::nothing: break;
    }
  }
  if (platform::find_on_path("zenity")) {
    switch (run_picker({"zenity", "--file-selection", "--title=Select Background Image or Video",
                        "--file-filter=Images & Videos | *.png *.jpg *.jpeg *.webp *.bmp *.gif *.mp4 *.webm *.mkv "
                        "*.mov *.m4v"},
                       path)) {
      case PickOutcome::chosen: return path;
      case PickOutcome::cancelled: return std::nullopt;
      case PickOutcome::nothing: break;
    }
  }
  // Seam: the desktop file-chooser portal, through the shared file picker
  // once it is in the tree.
  return std::nullopt;
}

}  // namespace kv::ui
