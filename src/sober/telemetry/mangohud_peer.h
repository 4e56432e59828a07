#pragma once

// Who may answer on MangoHud's control socket. Any process can listen on an
// abstract socket of that name, and every sandboxed app of the same user
// that has network access shares our abstract socket namespace, so the
// user id alone does not tell MangoHud in Sober from an impostor that would
// steer the frame rate Auto Sync locks to. Besides running as ourselves, the
// listener must be the Sober sandbox or a process we started.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kv::sober {

// True when `pid` is `ancestor` or descends from it: the PPid lines of
// <proc_root>/<pid>/status lead to it (followed at most 64 steps).
[[nodiscard]] bool descends_from(const std::filesystem::path& proc_root, pid_t pid, pid_t ancestor);

// True when the root folder of `pid` (<proc_root>/<pid>/root) holds a
// regular .flatpak-info naming `app_id`: the file Flatpak puts at the root
// of each sandbox, out of the app's reach. A link, a FIFO or a file larger
// than 64 KiB there counts as none.
[[nodiscard]] bool runs_as_flatpak_app(const std::filesystem::path& proc_root, pid_t pid, std::string_view app_id);

// The listener `pid` may drive Auto Sync's frame rate: it descends from our
// own process or it is the Sober sandbox. (The user id is checked apart.)
[[nodiscard]] bool trusted_mangohud_peer(const std::filesystem::path& proc_root, pid_t pid);

}  // namespace kv::sober
