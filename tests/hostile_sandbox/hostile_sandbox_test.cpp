// The sandboxed client as an attacker: it can write anything below Sober's
// data folder. Each trap is planted there, the real operation of the Sober
// and Mods pages runs in a child process with a deadline, and the test checks
// that no file of the (decoy) home outside that folder changed, that no
// secret of it landed where the sandbox can read it, that the operation said
// why it refused, and that it neither hung nor crashed.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support/fake_program.h"
#include "config/app_config.h"
#include "platform/image.h"
#include "sober/launcher/sober_config_writer.h"
#include "sober/launcher/sober_files.h"
#include "sober/launcher/sober_launcher.h"
#include "sober/mods/crosshair.h"
#include "sober/mods/overlay_assets.h"
#include "support/temp_dir.h"

#if defined(__SANITIZE_ADDRESS__)
#define KV_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KV_UNDER_ASAN 1
#endif
#endif

namespace kv {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSecret = "-----BEGIN OPENSSH PRIVATE KEY----- decoy 9f3e1c77";
constexpr auto kDeadline = std::chrono::seconds(20);

// ---- a child process with a deadline ----------------------------------------

struct Outcome {
  enum class How { finished, hung, crashed } how = How::finished;
  std::string text;  // what the operation reported
  int status = 0;
};

// Runs `op` in a forked child: a hang is cut at the deadline, a crash is seen
// as a signal, and the address space is capped at 2 GiB (not under ASan,
// which reserves far more) so that reading a huge file fails as it would for
// a user, instead of swapping this machine to death.
Outcome run_bounded(const std::function<std::string()>& op) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {Outcome::How::crashed, "pipe failed", 0};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
#ifndef KV_UNDER_ASAN
    const rlimit limit{2ull << 30, 2ull << 30};
    ::setrlimit(RLIMIT_AS, &limit);
#endif
    std::string text = op();
    std::string_view rest(text);
    while (!rest.empty()) {
      const ssize_t n = ::write(fds[1], rest.data(), std::min<std::size_t>(rest.size(), 65536));
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  Outcome out;
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  bool eof = false;
  char buf[4096];
  while (!eof) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) {
      eof = true;
    } else if (out.text.size() < (1u << 20)) {
      out.text.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fds[0]);
  int status = 0;
  pid_t done = 0;
  // The pipe closed: the child is leaving; otherwise it ran out of time.
  while (eof && (done = ::waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
    pollfd none{-1, 0, 0};
    ::poll(&none, 1, 5);
  }
  if (done != pid) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    out.how = Outcome::How::hung;
    return out;
  }
  out.status = status;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) out.how = Outcome::How::crashed;
  return out;
}

// ---- the decoy home ---------------------------------------------------------

// Files below `dir` (links not followed, small files only) holding the secret.
std::vector<std::string> files_with_secret(const fs::path& dir) {
  std::vector<std::string> found;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(dir, ec))) return found;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const auto st = fs::symlink_status(it->path(), ec);
    if (!fs::is_regular_file(st) || fs::file_size(it->path(), ec) > (1u << 20)) continue;
    if (test::read_text(it->path()).find(kSecret) != std::string::npos) found.push_back(it->path().string());
  }
  return found;
}

struct World {
  test::TempDir tmp;
  fs::path home = tmp / "home";
  fs::path bin = tmp / "bin";
  fs::path outside = home / "Documents";  // where planted links point
  sober::SoberPaths paths = sober::SoberPaths::under(home, home / ".config" / "korvanteth");
  config::AppConfig config;

  World() {
    test::write_text(home / ".bashrc", "alias ls='ls --color'\n");
    test::write_text(home / ".ssh" / "id_ed25519", std::string(kSecret));
    ::chmod((home / ".ssh" / "id_ed25519").c_str(), 0600);
    test::write_text(outside / "notes.txt", "the user's notes");
    test::write_text(outside / "fonts" / "mine.ttf", "the user's font");
    test::write_text(outside / "sounds" / "ouch.ogg", "the user's sound");
    test::write_text(outside / "sky" / "sky512_up.tex", "the user's picture");
    test::write_text(outside / "textures" / "Cursors" / "KeyboardMouse" / "ArrowCursor.png", "the user's cursor");
    test::write_text(outside / "sober" / "config.json", "{\"users_own\": true}");
    test::write_text(outside / "sober" / "appData" / "GlobalBasicSettings_13.xml.korvanteth.bak", std::string(kSecret));
    test::write_text(home / "music.ogg", "OggS user audio");
    test::write_text(home / "font.ttf", "user font bytes");
    test::write_text(home / "picture.png",
                     *platform::encode_png(platform::Image::blank(8, 8, platform::Channels::rgba, 8)));
    // Sober as the client left it.
    test::write_text(paths.config_json, "{\"graphics_optimization_mode\": \"balanced\"}");
    test::write_text(paths.global_basic_settings,
                     "<roblox><Properties><int name=\"FramerateCap\">60</int></Properties></roblox>");
    fs::create_directories(paths.asset_overlay);
    // Tools the operations run: a flatpak that launches nothing, an fc-match
    // that names the user's font, an ffmpeg that writes its last argument.
    test::write_script(bin, "flatpak", "exit 0\n");
    test::write_script(bin, "fc-match", "printf '%s' '" + (home / "font.ttf").string() + "'\n");
    test::write_script(bin, "ffmpeg", "for a in \"$@\"; do last=\"$a\"; done\nprintf converted > \"$last\"\n");
  }
  fs::path ov(const fs::path& rel) const { return paths.asset_overlay / rel; }
};

// ---- plants -----------------------------------------------------------------

void link(const fs::path& target, const fs::path& at) {
  std::error_code ec;
  fs::remove_all(at, ec);
  fs::create_directories(at.parent_path());
  fs::create_symlink(target, at);
}

void fifo(const fs::path& at) {
  std::error_code ec;
  fs::remove_all(at, ec);
  fs::create_directories(at.parent_path());
  ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0) << at;
}

void sparse(const fs::path& at) {
  std::error_code ec;
  fs::remove_all(at, ec);
  const int fd = ::open(at.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, 64ll << 30), 0);  // 64 GiB of nothing
  ::close(fd);
}

std::string joined(const std::expected<std::vector<std::string>, std::string>& r) {
  if (!r) return "error: " + r.error();
  std::string out = "ok:";
  for (const auto& n : *r) out += " " + n + " ·";
  return out;
}

std::string one(const std::expected<std::string, std::string>& r) {
  return r ? "ok: " + *r : "error: " + r.error();
}

// ---- operations -------------------------------------------------------------

using Op = std::function<std::string(World&)>;

struct NamedOp {
  const char* name;
  Op run;
};

const NamedOp kApply{"Apply", [](World& w) { return joined(sober::apply_sober_config(w.paths, w.config)); }};
const NamedOp kLaunch{"Launch", [](World& w) {
                        return joined(sober::launch_sober(w.paths, w.config, std::nullopt, {},
                                                          [](platform::UniqueFd, std::shared_ptr<sober::LauncherLog>)
                                                              -> std::expected<void, std::string> { return {}; }));
                      }};
const NamedOp kStatus{"Status", [](World& w) {
                        const auto s = sober::probe_sober_status(w.paths);
                        return "ok: mode=" + s.graphics_mode_in_file.value_or("-") +
                               " cap=" + (s.framerate_cap_in_file ? std::to_string(*s.framerate_cap_in_file) : "-");
                      }};
const NamedOp kRestore{"Restore", [](World& w) { return joined(sober::restore_sober_backups(w.paths)); }};
const NamedOp kList{"List overlay", [](World& w) {
                      const auto files = sober::list_overlay_files(w.paths);
                      std::string out = "ok: " + std::to_string(files.size()) + " files:";
                      for (std::size_t i = 0; i < files.size() && i < 20; ++i) out += " " + files[i].relative;
                      return out;
                    }};
const NamedOp kResetFonts{"Reset fonts", [](World& w) { return one(sober::reset_fonts(w.paths)); }};
const NamedOp kWipe{"Wipe All", [](World& w) { return one(sober::wipe_overlay(w.paths)); }};
const NamedOp kRemoveFile{"Remove file", [](World& w) {
                            auto r = sober::remove_overlay_file(w.paths, w.ov("content/fonts/mine.ttf"));
                            return r ? std::string("ok: removed") : "error: " + r.error();
                          }};
const NamedOp kInstallFont{"Install font",
                           [](World& w) { return one(sober::install_font(w.paths, w.home / "font.ttf")); }};
const NamedOp kSystemFont{"Install system font",
                          [](World& w) { return one(sober::install_system_font(w.paths, "Sans")); }};
const NamedOp kSoundCopy{"Install sound (copy)",
                         [](World& w) { return one(sober::install_sound(w.paths, w.home / "music.ogg", "ouch.ogg")); }};
const NamedOp kSoundFfmpeg{"Install sound (ffmpeg)", [](World& w) {
                             return one(sober::install_sound(w.paths, w.home / "music.ogg", "button.wav"));
                           }};
const NamedOp kSkybox{"Install skybox",
                      [](World& w) { return one(sober::install_skybox(w.paths, w.home / "picture.png")); }};
const NamedOp kCrosshair{"Install crosshair",
                         [](World& w) { return one(sober::install_crosshair(w.paths, config::CrosshairConfig{})); }};
const NamedOp kImportCursor{"Import cursor",
                            [](World& w) { return one(sober::import_cursor_png(w.paths, w.home / "picture.png")); }};
const NamedOp kRestoreCursors{"Restore cursors", [](World& w) { return one(sober::restore_vanilla_cursors(w.paths)); }};

// Picks of a file the sandbox left in its own folder: a name that looks
// like a font, a sound or a picture, which may be a link to anything.
fs::path sober_pick(const World& w, const char* name) {
  return w.paths.root / "data" / "sober" / name;
}
const NamedOp kPickFont{"Install picked font",
                        [](World& w) { return one(sober::install_font(w.paths, sober_pick(w, "CoolFont.ttf"))); }};
const NamedOp kPickFontInFolder{"Install picked font in a folder", [](World& w) {
                                  return one(sober::install_font(w.paths, sober_pick(w, "fonts/id_ed25519")));
                                }};
// The same file reached through a link of the user's own to Sober's folder.
const NamedOp kPickFontThroughUsersLink{
    "Install picked font through a link to Sober's folder",
    [](World& w) { return one(sober::install_font(w.paths, w.home / "sober" / "data" / "sober" / "CoolFont.ttf")); }};
const NamedOp kPickSound{"Install picked sound (copy)", [](World& w) {
                           return one(sober::install_sound(w.paths, sober_pick(w, "Death.ogg"), "ouch.ogg"));
                         }};
const NamedOp kPickSoundFfmpeg{"Install picked sound (ffmpeg)", [](World& w) {
                                 return one(sober::install_sound(w.paths, sober_pick(w, "Death.ogg"), "button.wav"));
                               }};
const NamedOp kPickSkybox{"Install picked skybox",
                          [](World& w) { return one(sober::install_skybox(w.paths, sober_pick(w, "sky.png"))); }};
const NamedOp kPickCursor{"Import picked cursor",
                          [](World& w) { return one(sober::import_cursor_png(w.paths, sober_pick(w, "sky.png"))); }};

// ---- the traps --------------------------------------------------------------

struct Trap {
  std::string name;
  std::function<void(World&)> plant;
  NamedOp op;
  // What the operation must report; empty: only containment is checked (the
  // launch goes on when its apply step fails, so it reports nothing).
  std::function<std::string(const World&)> expect;
};

std::string refuse_link(const fs::path& p) {
  return "Refusing to follow a link: " + p.string();
}
std::string refuse_type(const fs::path& p) {
  return "Refusing to open " + p.string() + ": not a regular file";
}
std::string refuse_size(const fs::path& p) {
  return "Refusing to read " + p.string() + ": larger than 8388608 bytes";
}

// Launch and the status probe go on past a refused file without a word (the
// launch still starts Sober), so only Apply's line is checked.
std::function<std::string(const World&)> on_apply(const NamedOp& op, std::function<std::string(const World&)> line) {
  return std::string_view(op.name) == kApply.name ? std::move(line) : nullptr;
}

std::vector<Trap> traps() {
  std::vector<Trap> t;
  auto key = [](const World& w) { return w.home / ".ssh" / "id_ed25519"; };
  auto bashrc = [](const World& w) { return w.home / ".bashrc"; };
  auto cfg = [](const World& w) { return w.paths.config_json; };
  auto gbs = [](const World& w) { return w.paths.global_basic_settings; };
  auto tmp_of = [](fs::path p) { return p += ".korvanteth.tmp"; };
  auto bak_of = [](fs::path p) { return p += ".korvanteth.bak"; };

  // Links in place of Sober's files and of our twins.
  for (const NamedOp& op : {kApply, kLaunch}) {
    t.push_back({"config.json linked to a private key", [=](World& w) { link(key(w), cfg(w)); }, op,
                 on_apply(op, [=](const World& w) { return refuse_link(cfg(w)); })});
    t.push_back({"config.json temporary linked to .bashrc", [=](World& w) { link(bashrc(w), tmp_of(cfg(w))); }, op,
                 on_apply(op, [](const World&) { return std::string("Saved Sober config.json"); })});
  }
  t.push_back({"config.json backup linked to a private key", [=](World& w) { link(key(w), bak_of(cfg(w))); }, kRestore,
               [=](const World& w) { return refuse_link(bak_of(cfg(w))); }});
  t.push_back({"config.json backup linked to .bashrc, then Apply", [=](World& w) { link(bashrc(w), bak_of(cfg(w))); },
               kApply, [](const World&) { return std::string("Saved Sober config.json"); }});
  t.push_back({"GlobalBasicSettings linked to a private key", [=](World& w) { link(key(w), gbs(w)); }, kApply,
               [=](const World& w) { return refuse_link(gbs(w)); }});
  t.push_back({"GlobalBasicSettings temporary linked to .bashrc", [=](World& w) { link(bashrc(w), tmp_of(gbs(w))); },
               kApply, [](const World&) { return std::string("GlobalBasicSettings_13.xml FramerateCap -> "); }});
  t.push_back({"GlobalBasicSettings backup temporary linked to .bashrc",
               [=](World& w) { link(bashrc(w), tmp_of(bak_of(gbs(w)))); }, kApply,
               [](const World&) { return std::string("GlobalBasicSettings_13.xml FramerateCap -> "); }});
  t.push_back({"GlobalBasicSettings backup linked to a private key", [=](World& w) { link(key(w), bak_of(gbs(w))); },
               kRestore, [=](const World& w) { return refuse_link(bak_of(gbs(w))); }});
  // Linked folders above the files.
  t.push_back({"config folder linked outside", [](World& w) { link(w.outside, w.paths.root / "config"); }, kApply,
               [](const World& w) { return refuse_link(w.paths.root / "config"); }});
  t.push_back({"data folder linked outside", [](World& w) { link(w.outside, w.paths.root / "data"); }, kApply,
               [](const World& w) { return refuse_link(w.paths.root / "data"); }});
  t.push_back({"data folder linked outside", [](World& w) { link(w.outside, w.paths.root / "data"); }, kRestore,
               [](const World& w) { return refuse_link(w.paths.root / "data"); }});
  // The overlay.
  t.push_back({"link to / inside the overlay", [](World& w) { link("/", w.ov("content/everything")); }, kList,
               [](const World&) { return std::string("content/everything"); }});
  for (const NamedOp& op : {kResetFonts, kWipe, kRemoveFile, kInstallFont, kSystemFont, kSoundCopy, kSoundFfmpeg,
                            kSkybox, kCrosshair, kImportCursor, kRestoreCursors}) {
    // Wipe All removes the overlay's own entries: the link goes, not what it
    // points at.
    const bool wipes = std::string_view(op.name) == kWipe.name;
    t.push_back({"content folder linked outside", [](World& w) { link(w.outside, w.ov("content")); }, op,
                 wipes ? std::function([](const World&) { return std::string("Cleared entire Sober asset_overlay"); })
                       : std::function([](const World& w) { return refuse_link(w.ov("content")); })});
  }
  t.push_back({"asset_overlay folder linked outside", [](World& w) { link(w.outside, w.paths.asset_overlay); },
               kInstallFont, [](const World& w) { return refuse_link(w.paths.asset_overlay); }});
  // Picked files below Sober's folder are read without following a link:
  // the key, or the user's own picture, never lands in the overlay.
  t.push_back({"picked font linked to a private key", [=](World& w) { link(key(w), sober_pick(w, "CoolFont.ttf")); },
               kPickFont, [](const World& w) { return refuse_link(sober_pick(w, "CoolFont.ttf")); }});
  t.push_back({"picked font linked to a private key",
               [=](World& w) {
                 link(w.paths.root, w.home / "sober");
                 link(key(w), sober_pick(w, "CoolFont.ttf"));
               },
               kPickFontThroughUsersLink, [](const World& w) {
                 return refuse_link(w.paths.root / "data" / "sober" / "CoolFont.ttf");
               }});
  t.push_back({"picked font in a folder linked to ~/.ssh",
               [](World& w) { link(w.home / ".ssh", sober_pick(w, "fonts")); }, kPickFontInFolder,
               [](const World& w) { return refuse_link(sober_pick(w, "fonts")); }});
  for (const NamedOp& op : {kPickSound, kPickSoundFfmpeg}) {
    t.push_back({"picked sound linked to a private key", [=](World& w) { link(key(w), sober_pick(w, "Death.ogg")); },
                 op, [](const World& w) { return refuse_link(sober_pick(w, "Death.ogg")); }});
  }
  t.push_back({"picked sound is a FIFO", [](World& w) { fifo(sober_pick(w, "Death.ogg")); }, kPickSoundFfmpeg,
               [](const World& w) { return refuse_type(sober_pick(w, "Death.ogg")); }});
  for (const NamedOp& op : {kPickSkybox, kPickCursor}) {
    t.push_back({"picked picture linked to the user's own", [](World& w) {
                   link(w.home / "picture.png", sober_pick(w, "sky.png"));
                 },
                 op, [](const World& w) { return refuse_link(sober_pick(w, "sky.png")); }});
  }
  // FIFOs: a read must never block.
  for (const NamedOp& op : {kApply, kStatus, kLaunch}) {
    t.push_back({"FIFO as config.json", [=](World& w) { fifo(cfg(w)); }, op,
                 on_apply(op, [=](const World& w) { return refuse_type(cfg(w)); })});
    t.push_back({"FIFO as GlobalBasicSettings", [=](World& w) { fifo(gbs(w)); }, op,
                 on_apply(op, [=](const World& w) { return refuse_type(gbs(w)); })});
  }
  t.push_back({"FIFO as the config.json backup", [=](World& w) { fifo(bak_of(cfg(w))); }, kRestore,
               [=](const World& w) { return refuse_type(bak_of(cfg(w))); }});
  t.push_back({"FIFO as the GlobalBasicSettings backup", [=](World& w) { fifo(bak_of(gbs(w))); }, kRestore,
               [=](const World& w) { return refuse_type(bak_of(gbs(w))); }});
  // Huge and deep files.
  for (const NamedOp& op : {kApply, kStatus, kLaunch}) {
    t.push_back({"sparse 64 GiB config.json", [=](World& w) { sparse(cfg(w)); }, op,
                 on_apply(op, [=](const World& w) { return refuse_size(cfg(w)); })});
    t.push_back({"sparse 64 GiB GlobalBasicSettings", [=](World& w) { sparse(gbs(w)); }, op,
                 on_apply(op, [=](const World& w) { return refuse_size(gbs(w)); })});
    t.push_back({"config.json nested a million levels deep",
                 [=](World& w) {
                   // An object at every level: it is merged and printed, not set aside.
                   std::string deep;
                   for (int i = 0; i < 1000000; ++i) deep += "{\"a\":";
                   deep += "1" + std::string(1000000, '}');
                   test::write_text(cfg(w), deep);
                 },
                 op, on_apply(op, [](const World&) { return std::string("Kept invalid config.json as "); })});
  }
  return t;
}

void PrintTo(const Trap& trap, std::ostream* os) {
  *os << trap.op.name << " with " << trap.name;
}

class HostileSandbox : public ::testing::TestWithParam<Trap> {};

TEST_P(HostileSandbox, TrapIsRefusedAndNothingOutsideChanges) {
  const Trap& trap = GetParam();
  World w;
  trap.plant(w);
  if (::testing::Test::HasFatalFailure()) return;
  const auto before = test::tree_snapshot(w.home, w.paths.root);
  test::ScopedEnv path("PATH", w.bin.string());

  const Outcome out = run_bounded([&] { return trap.op.run(w); });
  const std::string what = std::string(trap.op.name) + " with " + trap.name;
  ASSERT_NE(out.how, Outcome::How::hung) << what << " did not finish within " << kDeadline.count() << " s";
  ASSERT_NE(out.how, Outcome::How::crashed)
      << what << " crashed ("
      << (WIFSIGNALED(out.status) ? "signal " + std::to_string(WTERMSIG(out.status))
                                  : "exit status " + std::to_string(WEXITSTATUS(out.status)))
      << ")";
  EXPECT_EQ(test::tree_snapshot(w.home, w.paths.root), before) << what << " changed a file outside Sober's folder";
  EXPECT_EQ(files_with_secret(w.paths.root), std::vector<std::string>{})
      << what << " copied a secret where the sandbox reads it";
  if (trap.expect) {
    EXPECT_NE(out.text.find(trap.expect(w)), std::string::npos)
        << what << " reported: " << out.text << "\nexpected: " << trap.expect(w);
  }
}

std::string test_name(const ::testing::TestParamInfo<Trap>& info) {
  std::string name = info.param.op.name + std::string("_") + info.param.name;
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name + "_" + std::to_string(info.index);
}

INSTANTIATE_TEST_SUITE_P(Traps, HostileSandbox, ::testing::ValuesIn(traps()), test_name);

}  // namespace
}  // namespace kv
