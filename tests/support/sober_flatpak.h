// A real Flatpak installation holding a stand-in org.vinegarhq.Sober, for
// tests that drive the real `flatpak` and `bwrap`.
//
// Built offline in a few seconds: a runtime of nothing but busybox-static
// (its files/bin), an app whose command "sober" is the stand-in program
// (tests/support/sober_standin.cpp: records how it was run, follows a
// script), both exported to a local file:// repository (no GPG) and
// installed per user under the test's own folder. Nothing outside that
// folder is touched; it works as root and as an unprivileged user.
//
// Use:
//   auto flatpak = SoberFlatpak::install(dir, KV_SOBER_STANDIN);
//   for (auto& [name, value] : flatpak->environment()) ... set it for the
//       code under test (HOME, FLATPAK_USER_DIR, FLATPAK_SYSTEM_DIR,
//       XDG_RUNTIME_DIR, DBUS_SYSTEM_BUS_ADDRESS); `flatpak` itself is the
//       real one from PATH
//   flatpak->set_script({"out hello", "child", "wait"});  // what the app does
//   ... flatpak run org.vinegarhq.Sober ...
//   flatpak->records();  // argv and environment as the app saw them
//   flatpak->run({"ps"}); flatpak->uninstall(); flatpak->reinstall();
//
// Inside the sandbox HOME is the same path but holds only .var; the app's
// XDG_CONFIG_HOME and XDG_DATA_HOME are app_config() and app_data() here.
// To act from inside a real sandbox (say, to plant a file as the client
// could), run({"run", "--command=sh", kAppId, "-c", "..."}): busybox sh.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <expected>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/process.h"
#include "support/private_bus.h"
#include "support/temp_dir.h"

namespace kv::test {

class SoberFlatpak {
 public:
  static constexpr const char* kAppId = "org.vinegarhq.Sober";
  static constexpr const char* kRuntime = "org.korvanteth.StandinRuntime";

  // What one start of the app recorded about itself.
  struct Record {
    std::string pid;  // as seen inside the sandbox
    std::string app;  // [Application] name of its /.flatpak-info
    std::vector<std::string> argv;
    std::map<std::string, std::string> env;
  };

  // Builds and installs everything below `dir` (which must exist and belong
  // to the caller). `standin_program` is the built sober_standin.
  static std::expected<std::unique_ptr<SoberFlatpak>, std::string> install(
      const std::filesystem::path& dir, const std::filesystem::path& standin_program) {
    namespace fs = std::filesystem;
    std::unique_ptr<SoberFlatpak> f(new SoberFlatpak(dir));
    std::error_code ec;
    for (const fs::path& d : {f->home_, f->dir_ / "user", f->dir_ / "build" / "rt" / "files" / "bin"}) {
      fs::create_directories(d, ec);
    }
    fs::create_directories(f->runtime_dir_, ec);
    ::chmod(f->runtime_dir_.c_str(), 0700);
    // An empty system installation: `flatpak run` opens it, and only root may
    // have flatpak create it.
    const fs::path sys_repo = f->dir_ / "system" / "repo";
    for (const char* sub : {"objects", "refs/heads", "refs/remotes", "refs/mirrors", "tmp", "state", "extensions"}) {
      fs::create_directories(sys_repo / sub, ec);
    }
    write_text(sys_repo / "config", "[core]\nrepo_version=1\nmode=bare-user-only\n");
    // flatpak asks the system bus about parental controls before a non-root
    // install; a private bus without that service answers "no filter".
    f->bus_ = std::make_unique<PrivateBus>(f->dir_);
    if (f->bus_->address().empty()) return std::unexpected(std::string("dbus-daemon did not start"));

    const fs::path build = f->dir_ / "build";
    const fs::path repo = build / "repo";
    const fs::path rt = build / "rt";
    fs::copy_file("/bin/busybox", rt / "files" / "bin" / "busybox", ec);
    if (ec) return std::unexpected("copying busybox: " + ec.message());
    fs::create_symlink("busybox", rt / "files" / "bin" / "sh", ec);
    write_text(rt / "metadata", std::string("[Runtime]\nname=") + kRuntime + "\n");
    const fs::path app = build / "app";
    auto arch = f->run({"--default-arch"});
    if (!arch) return std::unexpected(arch.error());
    f->arch_ = std::string(arch->substr(0, arch->find('\n')));
    const std::string runtime_ref = std::string("runtime/") + kRuntime + "/" + f->arch_ + "/1";
    for (const std::vector<std::string>& step : std::vector<std::vector<std::string>>{
             {"build-export", "--runtime", "--files=files", repo.string(), rt.string(), "1"},
             {"--user", "remote-add", "--no-gpg-verify", "standin", "file://" + repo.string()},
             {"--user", "install", "-y", "--noninteractive", "standin", runtime_ref},
             {"build-init", app.string(), kAppId, kRuntime, kRuntime, "1"},
         }) {
      if (auto r = f->run(step); !r) return std::unexpected(r.error());
    }
    fs::create_directories(app / "files" / "bin", ec);
    fs::copy_file(standin_program, app / "files" / "bin" / "sober", ec);
    if (ec) return std::unexpected("copying the stand-in: " + ec.message());
    for (const std::vector<std::string>& step : std::vector<std::vector<std::string>>{
             {"build-finish", "--command=sober", app.string()},
             {"build-export", repo.string(), app.string()},
         }) {
      if (auto r = f->run(step); !r) return std::unexpected(r.error());
    }
    if (auto r = f->reinstall(); !r) return std::unexpected(r.error());
    return f;
  }

  SoberFlatpak(const SoberFlatpak&) = delete;
  SoberFlatpak& operator=(const SoberFlatpak&) = delete;

  // The variables under which `flatpak` sees this installation.
  [[nodiscard]] std::vector<std::pair<std::string, std::string>> environment() const {
    return {{"HOME", home_.string()},
            {"FLATPAK_USER_DIR", (dir_ / "user").string()},
            {"FLATPAK_SYSTEM_DIR", (dir_ / "system").string()},
            {"XDG_RUNTIME_DIR", runtime_dir_.string()},
            {"DBUS_SYSTEM_BUS_ADDRESS", bus_->address()}};
  }
  [[nodiscard]] const std::filesystem::path& home() const { return home_; }
  [[nodiscard]] std::filesystem::path app_config() const { return app_root() / "config"; }
  [[nodiscard]] std::filesystem::path app_data() const { return app_root() / "data"; }

  // Runs `flatpak <args>` under environment(); its standard output, or the
  // error with its standard error when it fails.
  [[nodiscard]] std::expected<std::string, std::string> run(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{"flatpak"};
    argv.insert(argv.end(), args.begin(), args.end());
    platform::RunOptions options;
    options.capture_stdout = true;
    options.capture_stderr = true;
    options.timeout = std::chrono::seconds(60);
    options.env = environment();
    auto r = platform::run_process(argv, options);
    if (!r) return std::unexpected("flatpak " + args.front() + ": " + r.error());
    if (!r->status.success()) {
      return std::unexpected("flatpak " + args.front() + " failed (" + std::to_string(r->status.code) + "): " + r->err);
    }
    return r->out;
  }

  [[nodiscard]] std::expected<void, std::string> uninstall() const {
    if (auto r = run({"--user", "uninstall", "-y", "--noninteractive", kAppId}); !r) return std::unexpected(r.error());
    return {};
  }
  [[nodiscard]] std::expected<void, std::string> reinstall() const {
    const std::string ref = std::string("app/") + kAppId + "/" + arch_ + "/master";
    if (auto r = run({"--user", "install", "-y", "--noninteractive", "standin", ref}); !r) {
      return std::unexpected(r.error());
    }
    return {};
  }

  // What the app does at its next starts (see sober_standin.cpp); empty: wait.
  void set_script(const std::vector<std::string>& commands) const {
    std::string text;
    for (const auto& c : commands) text += c + "\n";
    write_text(app_data() / "standin" / "script", text.empty() ? "wait\n" : text);
  }

  // Every start recorded so far, oldest first.
  [[nodiscard]] std::vector<Record> records() const {
    std::vector<Record> out;
    for (int n = 1;; ++n) {
      std::ifstream in(app_config() / "standin" / ("record-" + std::to_string(n)));
      if (!in) break;
      Record r;
      for (std::string line; std::getline(in, line);) {
        const auto space = line.find(' ');
        const std::string key = line.substr(0, space);
        const std::string value = space == std::string::npos ? "" : line.substr(space + 1);
        if (key == "pid") r.pid = value;
        if (key == "app") r.app = value;
        if (key == "arg") r.argv.push_back(value);
        if (key == "env") {
          const auto eq = value.find('=');
          r.env[value.substr(0, eq)] = eq == std::string::npos ? "" : value.substr(eq + 1);
        }
      }
      out.push_back(std::move(r));
    }
    return out;
  }
  void clear_records() const {
    std::error_code ec;
    std::filesystem::remove_all(app_config() / "standin", ec);
  }

 private:
  explicit SoberFlatpak(const std::filesystem::path& dir) : dir_(dir), home_(dir / "home"), runtime_dir_(dir / "run") {}
  [[nodiscard]] std::filesystem::path app_root() const { return home_ / ".var" / "app" / kAppId; }

  std::filesystem::path dir_;
  std::filesystem::path home_;
  std::filesystem::path runtime_dir_;
  std::string arch_;
  std::unique_ptr<PrivateBus> bus_;
};

}  // namespace kv::test
