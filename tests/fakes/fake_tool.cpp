// A stand-in for an outside command-line tool (node, git, claude, opencode,
// npm, xdg-open): tests put copies of it on PATH under those names.
//
// Each run appends its arguments, tab-separated, as one line to
// <own folder>/<own name>.calls, then follows <own folder>/<own name>.script,
// whose lines are:
//   stdout TEXT    write TEXT to standard output (\n, \r, \t and \\ escapes)
//   stderr TEXT    write TEXT to standard error
//   sleep MS       pause
//   exit CODE      end with CODE (the default is 0)
// Without a script the tool prints nothing and exits 0.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

std::string unescape(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      const char c = s[++i];
      out += c == 'n' ? '\n' : c == 'r' ? '\r' : c == 't' ? '\t' : c;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string self_path(const char* argv0) {
  std::string p = argv0;
  if (p.find('/') != std::string::npos) return p;
  // Found on PATH: /proc/self/exe would name the copy's target if it were a
  // link, so walk PATH as the shell did.
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const std::string cand = dirs.substr(start, end - start) + "/" + p;
    if (::access(cand.c_str(), X_OK) == 0) return cand;
    start = end + 1;
  }
  return p;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string self = self_path(argv[0]);
  {
    std::ofstream calls(self + ".calls", std::ios::app);
    for (int i = 1; i < argc; ++i) calls << (i > 1 ? "\t" : "") << argv[i];
    calls << "\n";
  }
  std::ifstream script(self + ".script");
  int code = 0;
  for (std::string line; std::getline(script, line);) {
    const auto sp = line.find(' ');
    const std::string op = line.substr(0, sp);
    const std::string arg = sp == std::string::npos ? "" : line.substr(sp + 1);
    if (op == "stdout") {
      std::fputs(unescape(arg).c_str(), stdout);
    } else if (op == "stderr") {
      std::fputs(unescape(arg).c_str(), stderr);
    } else if (op == "sleep") {
      ::usleep(static_cast<useconds_t>(std::atol(arg.c_str())) * 1000);
    } else if (op == "exit") {
      code = std::atoi(arg.c_str());
    }
  }
  std::fflush(stdout);
  std::fflush(stderr);
  return code;
}
