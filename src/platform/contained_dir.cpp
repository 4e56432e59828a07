#include "platform/contained_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>

#include "platform/files.h"

namespace kv::platform {
namespace {

namespace fs = std::filesystem;

// Added to the target's own name, so the temporary file lies in the same folder and the final
// rename stays within one file system.
constexpr std::string_view kTempSuffix = ".korvanteth.tmp";
// Bounds the recursion of empty_folder, where each level keeps one more descriptor open.
constexpr int kMaxRemoveDepth = 128;

std::error_code code_of(int err) {
  return {err, std::generic_category()};
}

// Permission bits only: a file we write never becomes set-id or sticky,
// whatever the file it replaces or copies was given.
constexpr mode_t kPermissionBits = 0777;

ContainedError make_error(int err, std::string text) {
  return {code_of(err), std::move(text)};
}

// Sets the last flag of the error, which make_error leaves at its default; it marks a request
// turned down by a rule here rather than an ordinary failed call.
ContainedError refuse(int err, std::string text) {
  return {code_of(err), std::move(text), true};
}

// ELOOP gets its own wording because that is how a link shows up when a name is opened with
// O_NOFOLLOW.
ContainedError describe(const fs::path& where, int err) {
  if (err == ELOOP) return refuse(err, fmt::format("Refusing to follow a link: {}", where.string()));
  return make_error(err, fmt::format("{}: {}", where.string(), code_of(err).message()));
}

ContainedError not_regular(const fs::path& where) {
  return refuse(EINVAL, fmt::format("Refusing to open {}: not a regular file", where.string()));
}

// Gives the caller a descriptor it may close or replace while the original stays open; the copy is
// closed on exec.
UniqueFd dup_fd(int fd) {
  return UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
}

// Opens a folder below `parent`; a link in its place fails with ELOOP (the
// kernel reports ENOTDIR for O_DIRECTORY on a link, which would hide that
// something was planted there).
int open_subfolder(int parent, const std::string& name) {
  const int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == ENOTDIR) {
    // ENOTDIR alone does not tell a link from a plain file, so the entry itself is looked at.
    // errno is then set by hand, since fstatat may have changed it.
    struct stat st {};
    if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
      errno = ELOOP;
    else
      errno = ENOTDIR;
  }
  return fd;
}

// Reads the names in an open folder (not "." or ".."), at most `limit`.
// The folder is opened afresh through "." rather than duplicated: a
// duplicate shares the read position with the caller's descriptor, so two
// listings of one folder at once (two threads, or the root's own descriptor)
// would skip each other's entries.
std::expected<std::vector<std::string>, int> folder_names(int dir_fd, std::size_t limit) {
  UniqueFd copy(::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!copy) return std::unexpected(errno);
  // Once this succeeds the DIR owns the descriptor, hence the release below; if it fails, copy
  // still owns it and closes it.
  DIR* dir = ::fdopendir(copy.get());
  if (dir == nullptr) return std::unexpected(errno);
  (void)copy.release();
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure; only an errno cleared beforehand tells
  // the two apart.
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    if (names.size() >= limit) break;
    names.emplace_back(name);
  }
  const int err = errno;
  ::closedir(dir);
  if (err != 0) return std::unexpected(err);
  return names;
}

}  // namespace

// Gives "a/./b/" as "a" and "b", but refuses "a/../b" although it would stay inside, since ".." is
// rejected and not resolved. An empty path or "." gives no parts: open_folder, stat and
// remove_tree take that as the root, open_parent as an error.
std::expected<std::vector<std::string>, std::string> contained_components(const fs::path& rel) {
  if (rel.is_absolute() || rel.has_root_name())
    return std::unexpected("Refusing a path that is not relative: " + rel.string());
  std::vector<std::string> parts;
  for (const auto& element : rel) {
    const std::string part = element.string();
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::unexpected("Refusing a path that climbs out: " + rel.string());
    parts.push_back(part);
  }
  return parts;
}

Contained<ContainedDir> ContainedDir::open(const fs::path& root_in, bool create) {
  std::error_code ec;
  // Made absolute once, so later messages name the same place even if the working directory
  // changes.
  fs::path root = root_in.is_absolute() ? root_in : fs::absolute(root_in, ec);
  if (ec) return std::unexpected(ContainedError{ec, fmt::format("{}: {}", root_in.string(), ec.message())});
  if (create) {
    fs::create_directories(root, ec);
    if (ec)
      return std::unexpected(
          ContainedError{ec, fmt::format("Failed to create dir {}: {}", root.string(), ec.message())});
  }
  // Links in the path to the root itself are followed; the refusal of links starts below it.
  UniqueFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return std::unexpected(describe(root, errno));
  return ContainedDir(std::move(root), std::move(fd));
}

ContainedError ContainedDir::error(const fs::path& rel, int err) const {
  return describe(full(rel), err);
}

// A folder on the way that could not be made or entered while creating: a
// file in its place reads as the failed creation it is.
ContainedError ContainedDir::create_failed(const fs::path& rel, int err) const {
  if (err == ELOOP) return error(rel, err);
  return make_error(err, fmt::format("Failed to create dir {}: {}", full(rel).string(), code_of(err).message()));
}

// Opens every part but the last and returns that folder with the last name: "a/b/c.txt" opens a,
// then b, and yields "c.txt". The last name is not looked up, so whether it exists or is a link is
// for the caller to find out.
Contained<ContainedDir::Parent> ContainedDir::open_parent(const fs::path& rel, bool create) const {
  auto parts = contained_components(rel);
  if (!parts) return std::unexpected(refuse(EINVAL, parts.error()));
  if (parts->empty()) return std::unexpected(make_error(EINVAL, "No file name in " + full(rel).string()));
  UniqueFd cur = dup_fd(fd_.get());
  if (!cur) return std::unexpected(describe(root_, errno));
  fs::path walked;
  for (std::size_t i = 0; i + 1 < parts->size(); ++i) {
    const std::string& part = (*parts)[i];
    walked /= part;
    int next = open_subfolder(cur.get(), part);
    if (next < 0 && errno == ENOENT && create) {
      // EEXIST means the name appeared between the two calls. That is accepted, because the second
      // open_subfolder still fails if it is a link or a plain file.
      if (::mkdirat(cur.get(), part.c_str(), 0755) != 0 && errno != EEXIST) {
        const int err = errno;
        return std::unexpected(
            make_error(err, fmt::format("Failed to create dir {}: {}", full(walked).string(), code_of(err).message())));
      }
      next = open_subfolder(cur.get(), part);
    }
    if (next < 0) return std::unexpected(create ? create_failed(walked, errno) : error(walked, errno));
    // Closes the folder just left. The walk goes on from the new descriptor, so renaming a folder
    // already passed does not redirect it.
    cur.reset(next);
  }
  return Parent{std::move(cur), parts->back()};
}

// Unlike open_parent, this opens the last part too, and takes an empty path as the root, for which
// it returns a duplicate descriptor.
Contained<UniqueFd> ContainedDir::open_folder(const fs::path& rel, bool create) const {
  auto parts = contained_components(rel);
  if (!parts) return std::unexpected(refuse(EINVAL, parts.error()));
  if (parts->empty()) {
    UniqueFd root = dup_fd(fd_.get());
    if (!root) return std::unexpected(describe(root_, errno));
    return root;
  }
  auto parent = open_parent(rel, create);
  if (!parent) return std::unexpected(parent.error());
  int fd = open_subfolder(parent->fd.get(), parent->name);
  if (fd < 0 && errno == ENOENT && create) {
    if (::mkdirat(parent->fd.get(), parent->name.c_str(), 0755) != 0 && errno != EEXIST) {
      const int err = errno;
      return std::unexpected(
          make_error(err, fmt::format("Failed to create dir {}: {}", full(rel).string(), code_of(err).message())));
    }
    fd = open_subfolder(parent->fd.get(), parent->name);
  }
  if (fd < 0) return std::unexpected(create ? create_failed(rel, errno) : error(rel, errno));
  return UniqueFd(fd);
}

Contained<struct stat> ContainedDir::stat(const fs::path& rel) const {
  struct stat st {};
  auto parts = contained_components(rel);
  if (!parts) return std::unexpected(refuse(EINVAL, parts.error()));
  // The root has no name below itself, so its descriptor is asked. Any other entry goes by parent
  // and name, and a link is described as the link, not as its target.
  if (parts->empty()) {
    if (::fstat(fd_.get(), &st) != 0) return std::unexpected(describe(root_, errno));
    return st;
  }
  auto entry = lstat_entry(rel);
  if (!entry) return std::unexpected(entry.error());
  return entry->st;
}

Contained<ContainedDir::Entry> ContainedDir::lstat_entry(const fs::path& rel) const {
  auto parent = open_parent(rel, false);
  if (!parent) return std::unexpected(parent.error());
  // The parent travels with the result, so the caller can act in the very folder that was examined
  // without walking the path again.
  Entry entry{std::move(*parent), {}};
  if (::fstatat(entry.parent.fd.get(), entry.parent.name.c_str(), &entry.st, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::unexpected(error(rel, errno));
  }
  return entry;
}

// Any error counts as absent, a refused path or a lack of permission included; a dangling link
// counts as present.
bool ContainedDir::exists(const fs::path& rel) const {
  return stat(rel).has_value();
}

Contained<UniqueFd> ContainedDir::open_regular(const fs::path& rel, struct stat* st_out) const {
  // The type is checked before opening too, so nothing but a regular file or
  // a link (refused by O_NOFOLLOW below) is ever opened.
  auto entry = lstat_entry(rel);
  if (!entry) return std::unexpected(entry.error());
  const Parent* parent = &entry->parent;
  struct stat st = entry->st;
  if (S_ISLNK(st.st_mode)) return std::unexpected(error(rel, ELOOP));
  if (!S_ISREG(st.st_mode)) return std::unexpected(not_regular(full(rel)));
  // O_NONBLOCK keeps the open from hanging if a FIFO took the file's place after the check, and
  // O_NOCTTY keeps a terminal from becoming the controlling one.
  UniqueFd fd(
      ::openat(parent->fd.get(), parent->name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return std::unexpected(error(rel, errno));
  // Swapped between the check and the open: look again at what was opened.
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(error(rel, errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(not_regular(full(rel)));
  // O_NONBLOCK served only the open; the caller gets an ordinary blocking descriptor.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return std::unexpected(error(rel, errno));
  // Filled by fstat on the open descriptor, so it describes the file that will be read, not the
  // one seen before the open.
  if (st_out != nullptr) *st_out = st;
  return fd;
}

Contained<std::string> ContainedDir::read_file(const fs::path& rel, std::uint64_t max_bytes,
                                               struct stat* st_out) const {
  struct stat st {};
  auto fd = open_regular(rel, &st);
  if (!fd) return std::unexpected(fd.error());
  auto too_large = [&] {
    return refuse(EFBIG, fmt::format("Refusing to read {}: larger than {} bytes", full(rel).string(), max_bytes));
  };
  // Checked before memory is reserved, and again while reading, because the file can grow after
  // fstat. With max_bytes 100, a file of 100 bytes passes and one of 101 is refused.
  if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > max_bytes) return std::unexpected(too_large());
  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd->get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(error(rel, errno));
    }
    if (n == 0) break;
    if (out.size() + static_cast<std::size_t>(n) > max_bytes) return std::unexpected(too_large());
    out.append(buf, static_cast<std::size_t>(n));
  }
  if (st_out != nullptr) *st_out = st;
  return out;
}

Contained<UniqueFd> ContainedDir::open_dir(const fs::path& rel, bool create) const {
  auto fd = open_folder(rel, create);
  if (!fd && fd.error().code == std::errc::not_a_directory) {
    return std::unexpected(refuse(ENOTDIR, fmt::format("Refusing to open {}: not a folder", full(rel).string())));
  }
  return fd;
}

// Opening with create set makes each missing folder on the way; the descriptor is then dropped.
// Folders that already exist are no error.
Contained<void> ContainedDir::make_dirs(const fs::path& rel) const {
  auto fd = open_folder(rel, true);
  if (!fd) return std::unexpected(fd.error());
  return {};
}

// Writes a temporary file beside the target, sets its mode, syncs it and renames it over the
// target, so a reader opening the name gets the old contents or the new, not a part. A link at the
// target is replaced by the file instead of being written through.
Contained<void> ContainedDir::write_file_atomic(const fs::path& rel, std::string_view data,
                                                std::optional<mode_t> mode) const {
  auto parent = open_parent(rel, true);
  if (!parent) return std::unexpected(parent.error());
  const int dir = parent->fd.get();
  const std::string temp_name = parent->name + std::string(kTempSuffix);
  fs::path temp_rel = rel;
  temp_rel += std::string(kTempSuffix);
  auto write_failed = [&](int err) {
    if (err == ELOOP) return error(temp_rel, err);
    return make_error(err, fmt::format("Failed to write {}: {}", full(temp_rel).string(), code_of(err).message()));
  };

  // A leftover of an interrupted write, or something planted under our
  // temporary name: the entry goes (a link is unlinked, not followed) and
  // the file is created afresh, exclusively.
  struct stat st {};
  if (::fstatat(dir, temp_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISDIR(st.st_mode)) return std::unexpected(write_failed(EISDIR));
    if (::unlinkat(dir, temp_name.c_str(), 0) != 0 && errno != ENOENT) return std::unexpected(write_failed(errno));
  }
  UniqueFd fd(::openat(dir, temp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd) return std::unexpected(write_failed(errno));
  // Used while the temporary file is still incomplete, so it is removed. The error was built from
  // errno before this runs, so the calls here cannot change what is reported.
  auto fail = [&](ContainedError e) -> Contained<void> {
    fd.reset();
    ::unlinkat(dir, temp_name.c_str(), 0);
    return std::unexpected(std::move(e));
  };
  while (!data.empty()) {
    const ssize_t n = ::write(fd.get(), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(write_failed(errno));
    }
    // write may take fewer bytes than offered; the rest goes into the next round.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  // With no mode given, a regular file being replaced hands on its permissions; otherwise the new
  // file keeps 0666 less the umask.
  if (!mode) {
    struct stat old {};
    if (::fstatat(dir, parent->name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(old.st_mode)) {
      mode = old.st_mode;
    }
  }
  // The mode is set on the descriptor before the file gets its name, so
  // there is no moment where the name stands for a file with other rights.
  if (mode && ::fchmod(fd.get(), *mode & kPermissionBits) != 0) return fail(write_failed(errno));
  // On disk before the rename makes it the file, so a crash cannot leave an
  // empty file under the real name.
  if (::fsync(fd.get()) != 0) return fail(write_failed(errno));
  // Closed by hand because some file systems report a failed write only at this point. release
  // gives up ownership first, so fail does not close the descriptor a second time.
  if (::close(fd.release()) != 0) return fail(write_failed(errno));
  // A failed rename leaves the temporary file with the new bytes for the
  // user to find; the next write replaces it.
  if (::renameat(dir, temp_name.c_str(), dir, parent->name.c_str()) != 0) {
    const int err = errno;
    return std::unexpected(
        make_error(err, fmt::format("Failed to replace {}: {}", full(rel).string(), code_of(err).message())));
  }
  // The rename itself on disk; the data already is, so a failure here
  // loses nothing.
  (void)::fsync(dir);
  return {};
}

// The whole file passes through memory, bounded by max_bytes. The source's permissions are given
// as the mode, so they win over those of a file already at the target.
Contained<void> ContainedDir::copy_file(const fs::path& from, const fs::path& to, std::uint64_t max_bytes) const {
  struct stat st {};
  auto bytes = read_file(from, max_bytes, &st);
  if (!bytes) return std::unexpected(bytes.error());
  return write_file_atomic(to, *bytes, st.st_mode & kPermissionBits);
}

// Folders leading to the target are made, those leading to the source must exist. A link at either
// name is moved or replaced itself, and an existing target file is overwritten.
Contained<void> ContainedDir::rename(const fs::path& from, const fs::path& to) const {
  auto source = open_parent(from, false);
  if (!source) return std::unexpected(source.error());
  auto target = open_parent(to, true);
  if (!target) return std::unexpected(target.error());
  if (::renameat(source->fd.get(), source->name.c_str(), target->fd.get(), target->name.c_str()) != 0) {
    const int err = errno;
    return std::unexpected(make_error(err, fmt::format("Failed to rename {} to {}: {}", full(from).string(),
                                                       full(to).string(), code_of(err).message())));
  }
  return {};
}

Contained<void> ContainedDir::remove_file(const fs::path& rel) const {
  auto entry = lstat_entry(rel);
  if (!entry) return std::unexpected(entry.error());
  // A folder is turned down before anything is touched. A link passes, and the link goes, not what
  // it points to.
  if (S_ISDIR(entry->st.st_mode)) return std::unexpected(error(rel, EISDIR));
  if (::unlinkat(entry->parent.fd.get(), entry->parent.name.c_str(), 0) != 0) return std::unexpected(error(rel, errno));
  return {};
}

namespace {

// What one removal may still spend, shared by every folder it empties.
struct RemoveBudget {
  std::chrono::steady_clock::time_point deadline;
  std::size_t max_rounds;
  fs::path top;  // the folder being removed, for the message
};

ContainedError still_changing(const RemoveBudget& budget) {
  return refuse(EAGAIN, fmt::format("Stopped removing {}: it is still changing (entries keep appearing as they are "
                                    "removed)",
                                    budget.top.string()));
}

// Empties the open folder `dir` (shown as `where`), never following a link:
// sub-folders are opened with O_NOFOLLOW below their own parent.
std::expected<void, ContainedError> empty_folder(int dir, const fs::path& where, int depth,
                                                 const RemoveBudget& budget) {
  if (depth > kMaxRemoveDepth) {
    return std::unexpected(refuse(
        ELOOP, fmt::format("Refusing to remove {}: nested deeper than {} folders", where.string(), kMaxRemoveDepth)));
  }
  // Names are read in rounds: removing while reading may skip entries. A
  // folder that is refilled as fast as it empties would keep this going
  // for ever, hence the budget.
  for (std::size_t round = 0;; ++round) {
    if (round >= budget.max_rounds || std::chrono::steady_clock::now() >= budget.deadline) {
      return std::unexpected(still_changing(budget));
    }
    auto names = folder_names(dir, 4096);
    if (!names) return std::unexpected(describe(where, names.error()));
    if (names->empty()) return {};
    for (const std::string& name : *names) {
      if (std::chrono::steady_clock::now() >= budget.deadline) return std::unexpected(still_changing(budget));
      struct stat st {};
      if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;
        return std::unexpected(describe(where / name, errno));
      }
      if (S_ISDIR(st.st_mode)) {
        UniqueFd sub(open_subfolder(dir, name));
        if (!sub && errno == ENOENT) continue;  // gone meanwhile
        if (!sub) return std::unexpected(describe(where / name, errno));
        if (auto r = empty_folder(sub.get(), where / name, depth + 1, budget); !r) return r;
        // Refilled between its last listing and now: the next round sees
        // it again.
        if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT && errno != ENOTEMPTY) {
          return std::unexpected(describe(where / name, errno));
        }
      } else if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) {
        return std::unexpected(describe(where / name, errno));
      }
    }
  }
}

}  // namespace

Contained<bool> ContainedDir::remove_tree(const fs::path& rel, const RemoveLimits& limits) const {
  auto parts = contained_components(rel);
  if (!parts) return std::unexpected(refuse(EINVAL, parts.error()));
  const RemoveBudget budget{std::chrono::steady_clock::now() + limits.max_time, limits.max_rounds, full(rel)};
  if (parts->empty()) {
    auto names = folder_names(fd_.get(), 1);
    if (!names) return std::unexpected(describe(root_, names.error()));
    if (names->empty()) return false;
    if (auto r = empty_folder(fd_.get(), root_, 0, budget); !r) return std::unexpected(r.error());
    return true;
  }
  auto parent = open_parent(rel, false);
  if (!parent) {
    if (parent.error().missing()) return false;
    return std::unexpected(parent.error());
  }
  struct stat st {};
  if (::fstatat(parent->fd.get(), parent->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return false;
    return std::unexpected(error(rel, errno));
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(parent->fd.get(), parent->name.c_str(), 0) != 0) return std::unexpected(error(rel, errno));
    return true;
  }
  UniqueFd sub(open_subfolder(parent->fd.get(), parent->name));
  if (!sub) return std::unexpected(error(rel, errno));
  // Emptied, then refilled before it could go: emptied again, within the
  // same budget.
  for (;;) {
    if (auto r = empty_folder(sub.get(), full(rel), 1, budget); !r) return std::unexpected(r.error());
    if (::unlinkat(parent->fd.get(), parent->name.c_str(), AT_REMOVEDIR) == 0) return true;
    if (errno != ENOTEMPTY) return std::unexpected(error(rel, errno));
    if (std::chrono::steady_clock::now() >= budget.deadline) return std::unexpected(still_changing(budget));
  }
}

namespace {

// Shared by all levels of one listing, so the limit on entries holds for the whole walk and not
// for each folder.
struct ListWalk {
  std::vector<ContainedEntry> out;
  std::size_t seen = 0;  // entries looked at, folders included
  bool recurse = true;
};

std::expected<void, ContainedError> list_into(ListWalk& walk, int dir, const fs::path& where, const std::string& prefix,
                                              int depth) {
  auto names = folder_names(dir, kMaxTreeEntries);
  if (!names) return std::unexpected(describe(where, names.error()));
  for (const std::string& name : *names) {
    if (walk.seen >= kMaxTreeEntries) return {};
    ++walk.seen;
    ContainedEntry entry;
    entry.relative = prefix.empty() ? name : std::string(prefix).append(1, '/').append(name);
    if (::fstatat(dir, name.c_str(), &entry.st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (walk.recurse && S_ISDIR(entry.st.st_mode)) {
      if (depth >= kMaxTreeDepth) continue;
      UniqueFd sub(open_subfolder(dir, name));
      if (!sub) continue;  // replaced meanwhile (by a link, say): not walked
      if (auto r = list_into(walk, sub.get(), where / name, entry.relative, depth + 1); !r) return r;
      continue;
    }
    walk.out.push_back(std::move(entry));
  }
  return {};
}

}  // namespace

Contained<std::vector<ContainedEntry>> ContainedDir::list_files(const fs::path& rel) const {
  auto dir = open_folder(rel, false);
  if (!dir) {
    // A missing folder lists as empty here, whereas list_dir reports it as an error.
    if (dir.error().missing()) return std::vector<ContainedEntry>{};
    return std::unexpected(dir.error());
  }
  ListWalk walk;
  if (auto r = list_into(walk, dir->get(), full(rel), "", 0); !r) return std::unexpected(r.error());
  return std::move(walk.out);
}

Contained<std::vector<ContainedEntry>> ContainedDir::list_dir(const fs::path& rel) const {
  auto dir = open_folder(rel, false);
  if (!dir) return std::unexpected(dir.error());
  ListWalk walk;
  walk.recurse = false;
  if (auto r = list_into(walk, dir->get(), full(rel), "", 0); !r) return std::unexpected(r.error());
  return std::move(walk.out);
}

// Counts open brackets outside strings without parsing, which lets a caller turn text down before
// a recursive parser descends into it. With max_depth 2, "[[1]]" gives false and "[[[" gives true
// at the third bracket. Kinds of brackets are not matched, and malformed text is not reported.
bool json_nesting_exceeds(std::string_view text, std::size_t max_depth) {
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char ch : text) {
    if (in_string) {
      // The character after a backslash is passed over, so an escaped quote does not end the
      // string, and the second of two backslashes does not escape the quote after it.
      if (escaped) {
        escaped = false;
      } else if (ch == '\\') {
        escaped = true;
      } else if (ch == '"') {
        in_string = false;
      }
      continue;
    }
    switch (ch) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > max_depth) return true;
        break;
      case ']':
      case '}':
        // A stray closing bracket must not take the unsigned count below zero, where it would wrap
        // to a huge value.
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return false;
}

}  // namespace kv::platform
