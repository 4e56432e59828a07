// ContainedDir against trees the sandbox could plant: the input builds files,
// folders, FIFOs and links (inside the root, to an outside decoy, to "/") in
// a fresh root, then runs a sequence of operations on paths taken from the
// input. Every operation must stay inside the root: nothing outside changes,
// no byte of the decoy is ever read, every listed entry is below the root,
// and nothing blocks (a FIFO read would hang until libFuzzer's timeout).

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <system_error>

#include "fuzz_input.h"
#include "platform/contained_dir.h"

namespace {

namespace fs = std::filesystem;
using kv::platform::ContainedDir;

constexpr std::string_view kSecret = "DECOY-SECRET-4b1d";

struct Bytes {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t pos = 0;
  bool done() const { return pos >= size; }
  std::uint8_t next() { return pos < size ? data[pos++] : 0; }
};

// Names a planted tree and the operations draw from; "..", "." and our own
// temporary suffix are among them on purpose.
constexpr const char* kNames[] = {"a", "b", "config.json", "config.json.korvanteth.tmp", "..", ".", "fonts", "x"};

fs::path take_path(Bytes& in) {
  fs::path p;
  const int parts = in.next() % 4;
  for (int i = 0; i < parts; ++i) p /= kNames[in.next() % std::size(kNames)];
  return p;
}

std::string read_text(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// The decoy as it must stay: every entry, links as their text.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    const auto st = fs::symlink_status(it->path());
    std::string& v = out[it->path().string()];
    if (fs::is_symlink(st)) {
      v = "link:" + fs::read_symlink(it->path()).string();
    } else if (fs::is_regular_file(st)) {
      v = read_text(it->path()) + "|" + std::to_string(static_cast<int>(st.permissions()));
    } else {
      v = "type:" + std::to_string(static_cast<int>(st.type()));
    }
  }
  return out;
}

struct Place {
  fs::path base, root, outside;
  std::map<std::string, std::string> decoy;
};

Place& place() {
  static Place p = [] {
    Place made;
    std::string tmpl = (fs::temp_directory_path() / "kv-contained-fuzz-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) kv::fuzz::fail("mkdtemp");
    made.base = tmpl;
    made.root = made.base / "root";
    made.outside = made.base / "outside";
    fs::create_directories(made.outside / "folder");
    std::ofstream(made.outside / "secret") << kSecret;
    std::ofstream(made.outside / "folder" / "config.json") << kSecret;
    made.decoy = snapshot(made.base / "outside");
    return made;
  }();
  return p;
}

// Makes the folders from `root` down to `folder`, refusing to pass a link
// or anything but a folder: planting must not itself write outside.
bool real_folders_to(const fs::path& root, const fs::path& folder) {
  fs::path cur = root;
  for (const auto& part : folder.lexically_relative(root)) {
    if (part == ".") continue;
    cur /= part;
    std::error_code ec;
    const auto st = fs::symlink_status(cur, ec);
    if (!fs::exists(st)) {
      if (!fs::create_directory(cur, ec)) return false;
    } else if (!fs::is_directory(st)) {
      return false;
    }
  }
  return true;
}

void plant(const Place& p, Bytes& in) {
  const int count = in.next() % 12;
  for (int i = 0; i < count && !in.done(); ++i) {
    const std::uint8_t kind = in.next() % 7;
    const fs::path rel = take_path(in);
    if (rel.empty()) continue;
    const fs::path at = p.root / rel;
    // Planting goes through the real file system, links and "..", exactly
    // as the sandbox could; only what is below the root is planted.
    const fs::path normal = at.lexically_normal();
    if (normal.string().rfind(p.root.string() + "/", 0) != 0) continue;
    if (!real_folders_to(p.root, normal.parent_path())) continue;
    std::error_code ec;
    if (fs::exists(fs::symlink_status(normal, ec))) continue;
    switch (kind) {
      case 0:
        std::ofstream(normal) << "planted " << i;
        break;
      case 1:
        fs::create_directories(normal, ec);
        break;
      case 2:
        fs::create_symlink(p.outside / "secret", normal, ec);
        break;
      case 3:
        fs::create_symlink(p.outside / "folder", normal, ec);
        break;
      case 4:
        fs::create_symlink("/", normal, ec);
        break;
      case 5:
        ::mkfifo(normal.c_str(), 0644);
        break;
      case 6:
        fs::create_symlink(kNames[in.next() % std::size(kNames)], normal, ec);  // relative, inside or up
        break;
    }
  }
}

void check_entries(const std::vector<kv::platform::ContainedEntry>& entries) {
  for (const auto& e : entries) {
    const fs::path rel(e.relative);
    if (rel.is_absolute()) kv::fuzz::fail("listed an absolute path: " + e.relative);
    for (const auto& part : rel) {
      if (part == "..") kv::fuzz::fail("listed a path that climbs out: " + e.relative);
    }
  }
}

void run_ops(const ContainedDir& dir, Bytes& in) {
  const int count = in.next() % 16;
  for (int i = 0; i < count && !in.done(); ++i) {
    const std::uint8_t op = in.next() % 10;
    const fs::path a = take_path(in);
    switch (op) {
      case 0:
      case 1:
        if (auto text = dir.read_file(a, 1 << 16); text && text->find(kSecret) != std::string::npos) {
          kv::fuzz::fail("read the decoy through " + a.string());
        }
        break;
      case 2:
        (void)dir.write_file_atomic(a, "written");
        break;
      case 3:
        (void)dir.copy_file(a, take_path(in), 1 << 16);
        break;
      case 4:
        (void)dir.remove_file(a);
        break;
      case 5:
        (void)dir.remove_tree(a);
        break;
      case 6:
        if (auto l = dir.list_files(a)) check_entries(*l);
        break;
      case 7:
        if (auto l = dir.list_dir(a)) check_entries(*l);
        break;
      case 8:
        (void)dir.make_dirs(a);
        break;
      case 9:
        (void)dir.rename(a, take_path(in));
        break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Place& p = place();
  std::error_code ec;
  fs::remove_all(p.root, ec);  // never follows the links it meets
  fs::create_directories(p.root);
  Bytes in{data, size};
  plant(p, in);
  auto dir = ContainedDir::open(p.root);
  if (!dir) kv::fuzz::fail("cannot open the root: " + dir.error().text);
  run_ops(*dir, in);

  if (snapshot(p.outside) != p.decoy) kv::fuzz::fail("something outside the root changed");
  if (!fs::is_directory(fs::symlink_status(p.root))) kv::fuzz::fail("the root itself was replaced");
  // Nothing of the decoy may have been copied below the root.
  for (auto it = fs::recursive_directory_iterator(p.root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (fs::is_regular_file(fs::symlink_status(it->path())) &&
        read_text(it->path()).find(kSecret) != std::string::npos) {
      kv::fuzz::fail("the decoy was copied to " + it->path().string());
    }
  }
  return 0;
}
