#pragma once

// Fake outside programs for a test's PATH: small /bin/sh scripts that stand in
// for flatpak, ffmpeg, pkexec, kdialog… and record how they were run, so a test
// sees the argument list the program was given and chooses the exit status.

#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "support/temp_dir.h"

namespace kv::test {

// Writes an executable shell script at `path` (its folders created), mode 0755.
inline void write_script(const std::filesystem::path& path, const std::string& body) {
  write_text(path, "#!/bin/sh\n" + body);
  if (::chmod(path.c_str(), 0755) != 0) throw std::runtime_error("cannot make " + path.string() + " executable");
}

inline void write_script(const std::filesystem::path& dir, const std::string& name, const std::string& body) {
  write_script(dir / name, body);
}

// What a recording fake does when run: it appends each argument on its own
// line to `argv_to`, writes its environment to `env_to` (when given), prints
// `prints`, runs the shell text `then` and exits with `status`.
struct Recording {
  std::filesystem::path argv_to;
  std::filesystem::path env_to = {};
  std::string prints = {};
  std::string then = {};
  int status = 0;
};

inline void write_fake_program(const std::filesystem::path& dir, const std::string& name, const Recording& r) {
  std::string body = "for a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + r.argv_to.string() + "'; done\n";
  if (!r.env_to.empty()) body += "/usr/bin/env > '" + r.env_to.string() + "'\n";
  if (!r.prints.empty()) body += "printf '%s' '" + r.prints + "'\n";
  body += r.then + "exit " + std::to_string(r.status) + "\n";
  write_script(dir, name, body);
}

// The usual shape: `name` in `bin_dir` records into `record_dir/<name>.argv`
// and `record_dir/<name>.env`.
inline void write_recording_fake(const std::filesystem::path& bin_dir, const std::filesystem::path& record_dir,
                                 const std::string& name, int status = 0, const std::string& then = "") {
  write_fake_program(bin_dir, name,
                     {.argv_to = record_dir / (name + ".argv"),
                      .env_to = record_dir / (name + ".env"),
                      .then = then,
                      .status = status});
}

}  // namespace kv::test
