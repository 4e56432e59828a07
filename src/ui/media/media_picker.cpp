/*
 * Asks the user for a background file through the first dialog that works: kdialog, then zenity,
 * then the desktop portal. A choice, a cancel or a timeout of a dialog program ends the search,
 * and another outcome moves on to the next one. The extension lists just filter what the dialogs
 * offer; the chosen path is returned without a check.
 */
#include "platform/file_picker.h"
#include "platform/files.h"
#include "ui/media/media.h"

namespace kv::ui {

namespace {
constexpr std::string_view kTitle = "Select Background Image or Video";
}  // namespace

std::optional<std::string> pick_media_file() {
  using Outcome = platform::DialogRun::Outcome;
  if (platform::find_on_path("kdialog")) {
    const auto run = platform::run_dialog_program(platform::kdialog_open_argv(
        kTitle, "Media Files (*.png *.jpg *.jpeg *.webp *.bmp *.gif *.mp4 *.webm *.mkv *.mov *.m4v)",
        platform::dialog_parent()));
    if (run.outcome == Outcome::chosen) return run.path->string();
    // A cancel or a timeout is final: falling through would open a second dialog right after the
    // first was dismissed.
    if (run.outcome == Outcome::cancelled || run.outcome == Outcome::timed_out) return std::nullopt;
  }
  if (platform::find_on_path("zenity")) {
    std::vector<std::string> argv{
        "zenity", "--file-selection", "--title=Select Background Image or Video",
        "--file-filter=Images & Videos | *.png *.jpg *.jpeg *.webp *.bmp *.gif *.mp4 *.webm *.mkv *.mov *.m4v"};
    // Above our window, not behind it.
    if (const auto parent = platform::dialog_parent()) argv.push_back("--attach=" + std::to_string(*parent));
    const auto run = platform::run_dialog_program(argv);
    if (run.outcome == Outcome::chosen) return run.path->string();
    if (run.outcome == Outcome::cancelled || run.outcome == Outcome::timed_out) return std::nullopt;
  }
  // The portal takes bare extensions where the two programs take glob patterns, so a new format
  // has to go into all three lists.
  const platform::FileFilter filter{
      "Images & Videos", {"png", "jpg", "jpeg", "webp", "bmp", "gif", "mp4", "webm", "mkv", "mov", "m4v"}};
  if (auto picked = platform::portal_open_file(kTitle, filter)) return picked->string();
  return std::nullopt;
}

}  // namespace kv::ui
