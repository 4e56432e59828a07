#include "diagnostics/kmod_status.h"

#include <gtest/gtest.h>

#include "support/fake_program.h"
#include "support/temp_dir.h"

// Options are spelled with designated initializers; the rest keep their
// defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace kv::diagnostics {
namespace {

using kv::test::ScopedEnv;
using kv::test::TempDir;
namespace fs = std::filesystem;

// The end of the release string picks the package: "-zen", "-lts" and "-cachyos" each give their
// own, while "-amd64" and the bare "Linux" fall back to plain linux-headers.
TEST(KmodStatus, HeadersPackageFollowsTheKernelFlavour) {
  const std::pair<const char*, const char*> cases[] = {
      {"6.9.3-zen1-1-zen", "linux-zen-headers"},
      {"6.6.30-1-lts", "linux-lts-headers"},
      {"6.10.2-2-cachyos", "linux-cachyos-headers"},
      {"6.1.0-21-amd64", "linux-headers"},
      {"Linux", "linux-headers"},
  };
  // The release is streamed so that a failure names the row it came from.
  for (const auto& [release, package] : cases) EXPECT_EQ(headers_package_for(release), package) << release;
}

TEST(KmodStatus, DistroFamilyFromOsRelease) {
  // Values count with or without quotes, and ID_LIKE may hold several words: linuxmint is settled
  // by "ubuntu debian". An unknown ID such as gentoo, or empty text, falls back to arch.
  const std::pair<const char*, DistroFamily> cases[] = {
      {"NAME=\"Arch Linux\"\nID=arch\n", DistroFamily::arch},
      {"ID=cachyos\nID_LIKE=arch\n", DistroFamily::arch},
      {"ID=debian\nVERSION_ID=\"12\"\n", DistroFamily::debian},
      {"ID=ubuntu\nID_LIKE=debian\n", DistroFamily::debian},
      {"ID=linuxmint\nID_LIKE=\"ubuntu debian\"\n", DistroFamily::debian},
      {"ID=\"fedora\"\n", DistroFamily::fedora},
      {"ID=\"rocky\"\nID_LIKE=\"rhel centos fedora\"\n", DistroFamily::fedora},
      // ID decides before ID_LIKE; a key that merely ends in ID does not count.
      {"ID_LIKE=debian\nID=fedora\n", DistroFamily::fedora},
      {"VERSION_ID=debian\nID=gentoo\n", DistroFamily::arch},
      {"", DistroFamily::arch},
  };
  for (const auto& [text, family] : cases) EXPECT_EQ(distro_family_from_os_release(text), family) << text;
}

TEST(KmodStatus, HeadersPackageAndInstallCommandPerFamily) {
  // Debian and Fedora packages carry the whole kernel release in their name, so they match one
  // exact kernel; Arch packages carry only the flavour.
  EXPECT_EQ(headers_package_for("6.1.0-21-amd64", DistroFamily::debian), "linux-headers-6.1.0-21-amd64");
  EXPECT_EQ(headers_package_for("6.9.4-200.fc40.x86_64", DistroFamily::fedora), "kernel-devel-6.9.4-200.fc40.x86_64");
  EXPECT_EQ(headers_package_for("6.9.3-zen1-1-zen", DistroFamily::arch), "linux-zen-headers");
  // Each family's command adds dkms after the headers package and runs without asking for
  // confirmation only on Debian and Fedora.
  EXPECT_EQ(headers_install_command(DistroFamily::arch, "linux-headers"), "sudo pacman -S --needed linux-headers dkms");
  EXPECT_EQ(headers_install_command(DistroFamily::debian, "linux-headers-6.1.0-21-amd64"),
            "sudo apt-get install -y linux-headers-6.1.0-21-amd64 dkms");
  EXPECT_EQ(headers_install_command(DistroFamily::fedora, "kernel-devel-6.9.4"),
            "sudo dnf install -y kernel-devel-6.9.4 dkms");
}

TEST(KmodStatus, SourceCandidatesWalkUpFromTheExecutableThenTheWorkingFolder) {
  // Order is part of the result, because the first folder holding the source wins. From
  // /opt/kv/bin the walk takes that folder, its parent and its grandparent, then the share folder
  // beside bin, and the working folder last.
  EXPECT_EQ(kmod_source_candidates(fs::path("/opt/kv/bin/korvanteth"), fs::path("/home/u")),
            (std::vector<fs::path>{"/opt/kv/bin/kmod", "/opt/kv/kmod", "/opt/kmod", "/opt/kv/share/korvanteth/kmod",
                                   "/home/u/kmod"}));
  // Only an executable in a bin folder has an installed layout beside it.
  EXPECT_EQ(kmod_source_candidates(fs::path("/usr/local/bin/korvanteth"), std::nullopt),
            (std::vector<fs::path>{"/usr/local/bin/kmod", "/usr/local/kmod", "/usr/kmod",
                                   "/usr/local/share/korvanteth/kmod"}));
  // Near the top of the tree the missing levels are left out.
  EXPECT_EQ(kmod_source_candidates(fs::path("/korvanteth"), std::nullopt), (std::vector<fs::path>{"/kmod"}));
  // Two levels exist here, /usr and the root, and /usr is not a bin folder, so no share entry
  // follows.
  EXPECT_EQ(kmod_source_candidates(fs::path("/usr/korvanteth"), std::nullopt),
            (std::vector<fs::path>{"/usr/kmod", "/kmod"}));
  EXPECT_EQ(kmod_source_candidates(std::nullopt, fs::path("/w")), (std::vector<fs::path>{"/w/kmod"}));
}

class KmodStatusTree : public ::testing::Test {
 protected:
  TempDir t;
  std::optional<ScopedEnv> path;
  void SetUp() override {
    t.dir("bin");
    path.emplace("PATH", t.path("bin").string());
  }
  KmodStatus read() const {
    return read_kmod_status(
        {.root = t.path(), .executable = t.path("opt/kv/bin/korvanteth"), .working_dir = t.path("cwd")});
  }
};

TEST_F(KmodStatusTree, EmptyMachineReadsAsNothingPresent) {
  const KmodStatus s = read();
  // With no osrelease file the release reads as "Linux", which in turn yields the plain
  // linux-headers package below.
  EXPECT_EQ(s.kernel_release, "Linux");
  EXPECT_EQ(s.headers_package, "linux-headers");
  EXPECT_FALSE(s.headers_present);
  EXPECT_FALSE(s.dkms_present);
  EXPECT_FALSE(s.pkexec_present);
  EXPECT_FALSE(s.device_present);
  EXPECT_FALSE(s.device_rw);
  EXPECT_EQ(s.source_dir, std::nullopt);
  EXPECT_EQ(s.install_script, std::nullopt);
}

TEST_F(KmodStatusTree, ReadsReleaseHeadersToolsAndDevice) {
  t.file("proc/sys/kernel/osrelease", "  6.9.3-zen1-1-zen\n");
  t.dir("lib/modules/6.9.3-zen1-1-zen/build");
  kv::test::write_script(t.path("bin/dkms"), "exit 0\n");
  kv::test::write_script(t.path("usr/bin/pkexec"), "exit 0\n");
  t.file("dev/korvanteth");
  const KmodStatus s = read();
  EXPECT_EQ(s.kernel_release, "6.9.3-zen1-1-zen");
  EXPECT_EQ(s.headers_package, "linux-zen-headers");
  EXPECT_TRUE(s.headers_present);
  EXPECT_TRUE(s.dkms_present);
  EXPECT_TRUE(s.pkexec_present);
  EXPECT_TRUE(s.device_present);
  EXPECT_TRUE(s.device_rw);
}

// The buttons run /usr/bin/pkexec only; one elsewhere on PATH (perhaps
// planted in ~/.local/bin) does not count.
TEST_F(KmodStatusTree, PkexecCountsOnlyAtItsSystemPath) {
  kv::test::write_script(t.path("bin/pkexec"), "exit 0\n");
  EXPECT_FALSE(read().pkexec_present);
}

TEST_F(KmodStatusTree, NodeThatDoesNotOpenIsPresentButNotReadWrite) {
  // Opening a folder for writing fails even for root, so this holds whichever user runs the tests;
  // permission bits alone would not stop root.
  t.dir("dev/korvanteth");
  const KmodStatus s = read();
  EXPECT_TRUE(s.device_present);
  EXPECT_FALSE(s.device_rw);
}

TEST_F(KmodStatusTree, FirstCandidateHoldingTheSourceWins) {
  t.dir("opt/kv/bin/kmod");                       // no source: skipped
  t.file("opt/kv/kmod/README", "not the source");  // no source: skipped
  // korvanteth.c is what marks a folder as the source. The two nearer candidates lack it, so the
  // third, opt/kmod, is chosen ahead of the working folder, which comes last.
  t.file("opt/kmod/korvanteth.c", "// module");
  t.file("opt/kmod/install_kmod.sh", "#!/bin/bash\n");
  t.file("cwd/kmod/korvanteth.c", "// module");  // later candidate
  t.file("cwd/kmod/install_kmod.sh", "#!/bin/bash\n");
  const KmodStatus s = read();
  EXPECT_EQ(s.source_dir, t.path("opt/kmod"));
  EXPECT_EQ(s.install_script, t.path("opt/kmod/install_kmod.sh"));
}

TEST_F(KmodStatusTree, SourceWithoutScriptAndWorkingFolderFallback) {
  t.file("cwd/kmod/korvanteth.c", "// module");
  // A missing script does not disqualify the folder: source_dir is still set and only
  // install_script stays empty.
  KmodStatus s = read();
  EXPECT_EQ(s.source_dir, t.path("cwd/kmod"));
  EXPECT_EQ(s.install_script, std::nullopt);
  t.dir("cwd/kmod/install_kmod.sh");  // a folder is not the script
  s = read();
  EXPECT_EQ(s.install_script, std::nullopt);
}

TEST_F(KmodStatusTree, InstalledLayoutUnderShareIsFound) {
  // The executable path lies in opt/kv/bin, so opt/kv/share is the folder beside it.
  t.file("opt/kv/share/korvanteth/kmod/korvanteth.c", "// module");
  t.file("opt/kv/share/korvanteth/kmod/install_kmod.sh", "#!/bin/bash\n");
  const KmodStatus s = read();
  EXPECT_EQ(s.source_dir, t.path("opt/kv/share/korvanteth/kmod"));
  EXPECT_EQ(s.install_script, t.path("opt/kv/share/korvanteth/kmod/install_kmod.sh"));
}

TEST_F(KmodStatusTree, HeadersPackageFollowsTheRootsOsRelease) {
  t.file("proc/sys/kernel/osrelease", "6.1.0-21-amd64\n");
  // With no os-release file in the tree the family falls back to arch, so the release's "-amd64"
  // ending gives plain linux-headers.
  EXPECT_EQ(read().distro, DistroFamily::arch);
  EXPECT_EQ(read().headers_package, "linux-headers");
  t.file("usr/lib/os-release", "ID=fedora\n");
  // The same release now gives a different package, since the family decides the naming scheme.
  EXPECT_EQ(read().headers_package, "kernel-devel-6.1.0-21-amd64");
  // /etc/os-release comes before the copy in /usr/lib.
  t.file("etc/os-release", "ID=ubuntu\nID_LIKE=debian\n");
  EXPECT_EQ(read().distro, DistroFamily::debian);
  EXPECT_EQ(read().headers_package, "linux-headers-6.1.0-21-amd64");
}

// Only a plain marker file in the program's own folder makes the portable build.
TEST(KmodStatus, PortableBuildIsTheMarkerBesideTheProgram) {
  TempDir t;
  t.file("bundle/bin/korvanteth", "");
  t.file("bundle/bin/korvanteth.portable", "Korvanteth 3.0.0 portable build\n");
  t.file("tree/korvanteth.portable", "");
  t.file("tree/build/korvanteth", "");
  t.dir("odd/bin/korvanteth.portable");
  t.file("odd/bin/korvanteth", "");
  t.file("linked/bin/korvanteth", "");
  fs::create_symlink(t.path("bundle/bin/korvanteth.portable"), t.path("linked/bin/korvanteth.portable"));
  const std::pair<std::optional<fs::path>, bool> cases[] = {
      {t.path("bundle/bin/korvanteth"), true},
      {t.path("tree/build/korvanteth"), false},  // a marker one level up
      {t.path("odd/bin/korvanteth"), false},     // a folder of that name
      {t.path("linked/bin/korvanteth"), false},  // a link of that name
      {t.path("elsewhere/korvanteth"), false},
      {fs::path("korvanteth"), false},  // no folder at all
      {std::nullopt, false},
  };
  for (const auto& [exe, portable] : cases) {
    EXPECT_EQ(is_portable_build(exe), portable) << (exe ? exe->string() : "no executable");
  }
}

TEST_F(KmodStatusTree, PortableBuildFollowsTheRunningProgram) {
  EXPECT_FALSE(read().portable_build);
  t.file("opt/kv/bin/korvanteth.portable", "");
  EXPECT_TRUE(read().portable_build);
  // Through the root's /proc/self/exe, as the program finds itself.
  t.dir("proc/self");
  fs::create_symlink(t.path("opt/kv/bin/korvanteth"), t.path("proc/self/exe"));
  EXPECT_TRUE(read_kmod_status({.root = t.path(), .working_dir = t.path("cwd")}).portable_build);
}

TEST_F(KmodStatusTree, ExecutableDefaultsToTheRootsProcSelfExe) {
  t.file("opt/kv/kmod/korvanteth.c", "// module");
  t.dir("proc/self");
  fs::create_symlink(t.path("opt/kv/bin/korvanteth"), t.path("proc/self/exe"));
  const KmodStatus s = read_kmod_status({.root = t.path(), .working_dir = t.path("cwd")});
  EXPECT_EQ(s.source_dir, t.path("opt/kv/kmod"));
}

}  // namespace
}  // namespace kv::diagnostics
