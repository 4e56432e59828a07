// The program of the stand-in org.vinegarhq.Sober Flatpak (sober_flatpak.h):
// a small static binary, so that its runtime needs nothing but busybox.
// Plain libc only; it also serves as a host decoy under other names.
//
// At start it records how it was run, then follows a script.
//
// Record: a new file "record-<n>" (n = 1, 2, ... the first free) in
// $XDG_CONFIG_HOME/standin (inside the sandbox that is the host's
// ~/.var/app/org.vinegarhq.Sober/config/standin), written whole before it
// appears, one item a line:
//   pid <pid as seen inside>
//   app <[Application] name of /.flatpak-info, empty outside a sandbox>
//   arg <argument>            (argv[0] first)
//   env <NAME=VALUE>          (the whole environment)
// Nothing is recorded without XDG_CONFIG_HOME.
//
// Script: the variable STANDIN_SCRIPT (commands separated by ';'), else the
// file $XDG_DATA_HOME/standin/script (one command a line), else "wait".
// Commands, run in order:
//   out <text>     the line on standard output
//   err <text>     the line on standard error
//   sleep <ms>     sleep
//   child          start a child process that waits for a signal
//   mangohud       write a frame log "standin-<pid>.csv" (fps 144, 6.9 ms) into
//                  the output_folder of MANGOHUD_CONFIG
//   mark <name>    create the empty file <name> beside the records (a
//                  sign that every command before it has returned)
//   term <name>    from now on SIGTERM creates the file <name> beside the
//                  records and exits with 0, as a client that saves on a
//                  clean termination
//   await <name>   wait until the file <name> is there beside the records
//   ignore-term    from now on SIGTERM is ignored
//   wait           wait for a signal (the default action of SIGTERM ends it)
//   exit <code>    exit with that code
// After the last command it exits with 0.

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

namespace {

void write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    size -= static_cast<size_t>(n);
  }
}

void write_line(int fd, const char* text) {
  write_all(fd, text, strlen(text));
  write_all(fd, "\n", 1);
}

void write_item(int fd, const char* key, const char* value) {
  write_all(fd, key, strlen(key));
  write_all(fd, " ", 1);
  write_line(fd, value);
}

// The [Application] name of the sandbox's /.flatpak-info.
void flatpak_app(char* out, size_t size) {
  out[0] = '\0';
  FILE* f = fopen("/.flatpak-info", "r");
  if (f == nullptr) return;
  char line[512];
  bool in_app = false;
  while (fgets(line, sizeof line, f) != nullptr) {
    line[strcspn(line, "\r\n")] = '\0';
    if (line[0] == '[') {
      in_app = strcmp(line, "[Application]") == 0;
    } else if (in_app && strncmp(line, "name=", 5) == 0) {
      snprintf(out, size, "%s", line + 5);
      break;
    }
  }
  fclose(f);
}

void record(int argc, char** argv) {
  const char* config = getenv("XDG_CONFIG_HOME");
  if (config == nullptr || config[0] == '\0') return;
  char dir[4096];
  snprintf(dir, sizeof dir, "%s/standin", config);
  mkdir(config, 0700);
  mkdir(dir, 0700);
  char partial[4200];
  snprintf(partial, sizeof partial, "%s/.partial-%ld-%ld", dir, static_cast<long>(getpid()),
           static_cast<long>(time(nullptr)));
  const int fd = open(partial, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  char text[64];
  snprintf(text, sizeof text, "%ld", static_cast<long>(getpid()));
  write_item(fd, "pid", text);
  char app[256];
  flatpak_app(app, sizeof app);
  write_item(fd, "app", app);
  for (int i = 0; i < argc; ++i) write_item(fd, "arg", argv[i]);
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) write_item(fd, "env", *e);
  close(fd);
  // link() never replaces: two instances started at once take two numbers.
  for (int n = 1; n < 10000; ++n) {
    char name[4200];
    snprintf(name, sizeof name, "%s/record-%d", dir, n);
    if (link(partial, name) == 0 || errno != EEXIST) break;
  }
  unlink(partial);
}

void sleep_ms(long ms) {
  timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

void write_frame_log() {
  const char* config = getenv("MANGOHUD_CONFIG");
  const char* at = config != nullptr ? strstr(config, "output_folder=") : nullptr;
  if (at == nullptr) return;
  at += strlen("output_folder=");
  char path[4200];
  const int len = static_cast<int>(strcspn(at, ","));
  snprintf(path, sizeof path, "%.*s/standin-%ld.csv", len, at, static_cast<long>(getpid()));
  const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const char rows[] = "fps,frametime,cpu_load,gpu_load\n144,6.9,10,20\n";
  write_all(fd, rows, sizeof rows - 1);
  close(fd);
}

char term_marker[4200];

void on_term(int) {
  const int fd = open(term_marker, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) close(fd);
  _exit(0);
}

// The file <name> beside the records, in `out`; false without a place.
bool marker_path(const char* name, char* out, size_t size) {
  const char* config = getenv("XDG_CONFIG_HOME");
  if (config == nullptr || strchr(name, '/') != nullptr) return false;
  snprintf(out, size, "%s/standin/%s", config, name);
  return true;
}

// Runs one command; returns false when the program should stop here.
bool run(char* command) {
  char* arg = strchr(command, ' ');
  if (arg != nullptr) *arg++ = '\0';
  const char* text = arg != nullptr ? arg : "";
  if (strcmp(command, "out") == 0) {
    write_line(1, text);
  } else if (strcmp(command, "err") == 0) {
    write_line(2, text);
  } else if (strcmp(command, "sleep") == 0) {
    sleep_ms(atol(text));
  } else if (strcmp(command, "child") == 0) {
    const pid_t pid = fork();
    if (pid == 0) {
      for (;;) pause();
    }
  } else if (strcmp(command, "mark") == 0) {
    char path[4200];
    if (marker_path(text, path, sizeof path)) {
      const int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      if (fd >= 0) close(fd);
    }
  } else if (strcmp(command, "await") == 0) {
    char path[4200];
    if (marker_path(text, path, sizeof path)) {
      while (access(path, F_OK) != 0) sleep_ms(20);
    }
  } else if (strcmp(command, "ignore-term") == 0) {
    signal(SIGTERM, SIG_IGN);
  } else if (strcmp(command, "term") == 0) {
    if (marker_path(text, term_marker, sizeof term_marker)) {
      struct sigaction sa {};
      sa.sa_handler = on_term;
      sigaction(SIGTERM, &sa, nullptr);
    }
  } else if (strcmp(command, "mangohud") == 0) {
    write_frame_log();
  } else if (strcmp(command, "wait") == 0) {
    for (;;) pause();
  } else if (strcmp(command, "exit") == 0) {
    exit(atoi(text));
  }
  return true;
}

// Splits `script` at `separator` and runs each command.
void run_script(char* script, char separator) {
  char* rest = script;
  while (rest != nullptr) {
    char* next = strchr(rest, separator);
    if (next != nullptr) *next++ = '\0';
    rest[strcspn(rest, "\r")] = '\0';
    if (rest[0] != '\0') run(rest);
    rest = next;
  }
}

char* read_script_file() {
  const char* data = getenv("XDG_DATA_HOME");
  if (data == nullptr) return nullptr;
  char path[4200];
  snprintf(path, sizeof path, "%s/standin/script", data);
  FILE* f = fopen(path, "r");
  if (f == nullptr) return nullptr;
  static char buffer[65536];
  const size_t n = fread(buffer, 1, sizeof buffer - 1, f);
  buffer[n] = '\0';
  fclose(f);
  return buffer;
}

}  // namespace

int main(int argc, char** argv) {
  record(argc, argv);
  if (const char* inline_script = getenv("STANDIN_SCRIPT")) {
    static char copy[65536];
    snprintf(copy, sizeof copy, "%s", inline_script);
    run_script(copy, ';');
  } else if (char* script = read_script_file()) {
    run_script(script, '\n');
  } else {
    static char wait[] = "wait";
    run(wait);
  }
  return 0;
}
