#pragma once
// What the X suites share: a child process of the program under test, with
// its output in files and bounded waits, and a shell command's output.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace orbana::installer::xtest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The bound of every wait on the program under test. Each wait returns as
// soon as its condition holds, so on a quiet machine the bound costs
// nothing; it is sized for a machine under heavy load (a WebKit start of a
// sanitizer build alone can take half a minute there) and only a program
// that is stuck reaches it.
inline constexpr auto kWaitCap = 120s;

// Polls `done` every 50 ms until it holds (true) or `cap` has passed
// (false).
template <typename F>
bool poll_until(F&& done, std::chrono::seconds cap = kWaitCap) {
  for (const auto until = std::chrono::steady_clock::now() + cap;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(50ms);
  }
}

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A child process with its output in files.
class Child {
 public:
  Child(const fs::path& exe, const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
        const fs::path& out_dir, const std::string& name)
      : out_(out_dir / (name + ".out")), err_(out_dir / (name + ".err")) {
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      if (!env.count(kv.substr(0, kv.find('=')))) envs.push_back(kv);
    }
    for (const auto& [k, v] : env) {
      if (v != "<unset>") envs.push_back(k + "=" + v);
    }
    std::vector<std::string> argv_s = {exe.string()};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv, envp;
    for (auto& s : argv_s) argv.push_back(s.data());
    argv.push_back(nullptr);
    for (auto& s : envs) envp.push_back(s.data());
    envp.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      int o = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int e = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(o, 1);
      ::dup2(e, 2);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
  }
  ~Child() { stop(); }

  std::string out() const { return read_file(out_); }
  std::string err() const { return read_file(err_); }

  // The first output line containing `text`, waiting up to the cap; none
  // once the program has ended without writing it.
  std::optional<std::string> wait_for(const std::string& text, std::chrono::seconds cap = kWaitCap) {
    std::optional<std::string> found;
    poll_until(
        [&] {
          // Whole lines only: the program may be half-way through writing one.
          const bool ended = exited();
          const std::string text_out = out();
          std::istringstream lines(text_out.substr(0, text_out.rfind('\n') + 1));
          for (std::string l; std::getline(lines, l);) {
            if (l.find(text) == std::string::npos) continue;
            found = l;
            return true;
          }
          return ended;
        },
        cap);
    return found;
  }

  // The exit code, or nullopt when it has not ended within `cap`.
  std::optional<int> wait_exit(std::chrono::seconds cap = kWaitCap) {
    if (!poll_until([&] { return exited(); }, cap)) return std::nullopt;
    return code_;
  }

  void stop() {
    if (pid_ <= 0 || exited()) return;
    ::kill(-pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  bool exited() {
    if (pid_ <= 0) return true;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
    code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    pid_ = -1;
    return true;
  }

  fs::path out_, err_;
  pid_t pid_ = -1;
  std::optional<int> code_;
};

inline std::string run(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

}  // namespace orbana::installer::xtest
