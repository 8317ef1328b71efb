// A child process with scripted behaviour, chosen by its first argument:
//   echo                 copy standard input to standard output until EOF
//   lines N              print "line 1" .. "line N"
//   bigline N            print one line of N "x" bytes
//   sleep MS             sleep, then exit 0
//   ignore-term          ignore SIGTERM, print "ready", sleep for a minute
//   grandchild [stay]    fork a child that sleeps for a minute holding
//                        stdout open; print its pid; the leader exits at
//                        once, or with "stay" sleeps as well
//   exit K               exit with code K
//   raise SIG            kill itself with signal SIG
//   cwd-env NAME         print the working folder, then NAME's value or "<unset>"
//   stderr-flood N       write N bytes to stderr, then "done" to stdout
//   interleave N         "out I" to stdout and "err I" to stderr, I = 1..N,
//                        alternating, each line padded to 200 bytes
//   fds                  print the numbers of its open descriptors
//   signals              print the SigBlk and SigIgn lines of /proc/self/status
//   pgid                 print "<pid> <pgid>"
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

namespace {

void write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      std::exit(3);
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
}

void say(const std::string& s) { write_all(1, s.data(), s.size()); }

void sleep_ms(long ms) { usleep(static_cast<useconds_t>(ms) * 1000); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::string mode = argv[1];
  long n = argc > 2 ? std::atol(argv[2]) : 0;

  if (mode == "echo") {
    char buf[65536];
    for (;;) {
      ssize_t r = read(0, buf, sizeof buf);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return 0;
      write_all(1, buf, static_cast<size_t>(r));
    }
  }
  if (mode == "lines") {
    std::string out;
    for (long i = 1; i <= n; ++i) out += "line " + std::to_string(i) + "\n";
    say(out);
    return 0;
  }
  if (mode == "bigline") {
    say(std::string(static_cast<size_t>(n), 'x') + "\n");
    return 0;
  }
  if (mode == "sleep") {
    sleep_ms(n);
    return 0;
  }
  if (mode == "ignore-term") {
    signal(SIGTERM, SIG_IGN);
    say("ready\n");
    sleep_ms(60'000);
    return 0;
  }
  if (mode == "grandchild") {
    pid_t pid = fork();
    if (pid < 0) return 4;
    if (pid == 0) {
      sleep_ms(60'000);
      _exit(0);
    }
    say(std::to_string(pid) + "\n");
    if (argc > 2 && std::string(argv[2]) == "stay") sleep_ms(60'000);
    return 0;
  }
  if (mode == "exit") return static_cast<int>(n);
  if (mode == "raise") {
    signal(static_cast<int>(n), SIG_DFL);
    raise(static_cast<int>(n));
    return 5;
  }
  if (mode == "cwd-env") {
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) == nullptr) return 6;
    const char* v = argc > 2 ? std::getenv(argv[2]) : nullptr;
    say(std::string(cwd) + "\n" + (v != nullptr ? v : "<unset>") + "\n");
    return 0;
  }
  if (mode == "stderr-flood") {
    std::string chunk(65536, 'e');
    for (long left = n; left > 0; left -= static_cast<long>(chunk.size())) {
      write_all(2, chunk.data(), std::min<size_t>(chunk.size(), static_cast<size_t>(left)));
    }
    say("done\n");
    return 0;
  }
  if (mode == "interleave") {
    for (long i = 1; i <= n; ++i) {
      const std::string pad(190, '.');
      const std::string out = "out " + std::to_string(i) + " " + pad + "\n";
      const std::string err = "err " + std::to_string(i) + " " + pad + "\n";
      write_all(1, out.data(), out.size());
      write_all(2, err.data(), err.size());
    }
    return 0;
  }
  if (mode == "fds") {
    DIR* d = opendir("/proc/self/fd");
    if (d == nullptr) return 7;
    int own = dirfd(d);
    std::string out;
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      if (std::atoi(e->d_name) == own) continue;
      out += e->d_name;
      out += "\n";
    }
    closedir(d);
    say(out);
    return 0;
  }
  if (mode == "signals") {
    std::ifstream status("/proc/self/status");
    std::string line, out;
    while (std::getline(status, line)) {
      if (line.rfind("SigBlk:", 0) == 0 || line.rfind("SigIgn:", 0) == 0) out += line + "\n";
    }
    say(out);
    return 0;
  }
  if (mode == "pgid") {
    say(std::to_string(getpid()) + " " + std::to_string(getpgrp()) + "\n");
    return 0;
  }
  return 2;
}
