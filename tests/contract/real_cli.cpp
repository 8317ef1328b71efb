#include "real_cli.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace contract {

namespace {

bool g_own_network = false;

bool write_proc(const char* path, const std::string& text) {
  std::ofstream f(path);
  f << text;
  return static_cast<bool>(f.flush());
}

bool loopback_up() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq req{};
  std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ::ioctl(fd, SIOCGIFFLAGS, &req) == 0;
  req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP | IFF_RUNNING);
  ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &req) == 0;
  ::close(fd);
  return ok;
}

std::string env_or(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::string(v) : fallback;
}

std::string arch() {
#if defined(__aarch64__)
  return "arm64";
#else
  return "x64";
#endif
}

}  // namespace

bool enter_own_network() {
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
    // Without root, a user namespace makes this process root of its own.
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET | CLONE_NEWNS) != 0) return false;
    if (!write_proc("/proc/self/setgroups", "deny") ||
        !write_proc("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !write_proc("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
      return false;
    }
  }
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 || !loopback_up()) return false;
  const fs::path hosts = fs::temp_directory_path() / ("orbana-contract-hosts-" + std::to_string(::getpid()));
  write_file(hosts,
             "127.0.0.1 localhost api.anthropic.com platform.claude.com console.anthropic.com claude.ai "
             "api.openai.com\n::1 localhost\n");
  g_own_network = ::mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) == 0;
  // The bind holds the file open; its name is no longer needed.
  fs::remove(hosts);
  return g_own_network;
}

bool in_own_network() { return g_own_network; }

std::string claude_program() {
  return env_or("ORBANA_CLAUDE_BIN",
                std::string(ORBANA_TEST_CLIS_DIR) + "/@anthropic-ai/claude-code-linux-" + arch() + "/claude");
}

std::string opencode_program() {
  return env_or("ORBANA_OPENCODE_BIN", std::string(ORBANA_TEST_CLIS_DIR) + "/opencode-linux-" + arch() + "/bin/opencode");
}

Json Finished::result() const {
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (it->is_object() && it->value("type", "") == "result") return *it;
  }
  return nullptr;
}

std::vector<Json> Finished::of_type(const std::string& type, const std::string& subtype) const {
  std::vector<Json> out;
  for (const auto& l : lines) {
    if (l.is_object() && l.value("type", "") == type && (subtype.empty() || l.value("subtype", "") == subtype)) {
      out.push_back(l);
    }
  }
  return out;
}

std::ostream& operator<<(std::ostream& out, const Finished& f) {
  out << "exit " << f.exit_code << "\n--- stdout\n" << f.stdout_text << "\n--- stderr\n" << f.stderr_text;
  if (!f.log_text.empty()) out << "\n--- its log\n" << f.log_text;
  return out << "\n---";
}

fs::path fresh_folder(const std::string& name) {
  static int n = 0;
  const fs::path dir = fs::temp_directory_path() /
                       ("orbana-contract-" + std::to_string(::getpid()) + "-" + std::to_string(++n) + "-" + name);
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

std::string read_file(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

Finished run(const std::string& program, const std::vector<std::string>& args, const fs::path& cwd,
             const std::map<std::string, std::string>& env, const std::string& input) {
  const fs::path io = fresh_folder("io");
  write_file(io / "stdin", input);
  std::vector<std::string> env_text;
  for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
  std::vector<char*> envp, argv;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string prog = program;
  std::vector<std::string> arg_text = args;
  argv.push_back(prog.data());
  for (auto& a : arg_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string in = (io / "stdin").string(), out = (io / "stdout").string(), err = (io / "stderr").string();
  const std::string dir = cwd.string();

  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    const int i = ::open(in.c_str(), O_RDONLY), o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600),
              e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (i < 0 || o < 0 || e < 0 || ::dup2(i, 0) < 0 || ::dup2(o, 1) < 0 || ::dup2(e, 2) < 0 || ::chdir(dir.c_str()) != 0) {
      ::_exit(126);
    }
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  int status = 0;
  const auto ceiling = std::chrono::steady_clock::now() + std::chrono::minutes(3);
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > ceiling) {
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // What the CLI left running in its group (a shell of a tool call) ends
  // with it.
  ::kill(-pid, SIGKILL);
  Finished f;
  f.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  f.stdout_text = read_file(out);
  f.stderr_text = read_file(err);
  std::istringstream lines(f.stdout_text);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) f.lines.push_back(Json::parse(line, nullptr, false));
  }
  fs::remove_all(io);
  return f;
}

ModelService& ModelService::shared() {
  static ModelService service;
  return service;
}

ModelService::ModelService() : dir_(fresh_folder("service")) {
  const std::string program = MODEL_SERVICE_BIN, dir = dir_.string();
  pid_ = ::fork();
  if (pid_ == 0) {
    if (in_own_network()) {
      ::execl(program.c_str(), program.c_str(), "--dir", dir.c_str(), "--tls-port", "443", nullptr);
    } else {
      ::execl(program.c_str(), program.c_str(), "--dir", dir.c_str(), nullptr);
    }
    ::_exit(127);
  }
  for (int i = 0; i < 500 && !fs::exists(dir_ / "port"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  port_ = std::atoi(read_file(dir_ / "port").c_str());
  if (port_ == 0) throw std::runtime_error("the stand-in model service did not start");
  // The stand-in ends with this program, as a child the test would
  // otherwise leave behind.
  static pid_t service_pid = pid_;
  static fs::path service_dir = dir_;
  std::atexit([] {
    ::kill(service_pid, SIGKILL);
    ::waitpid(service_pid, nullptr, 0);
    std::error_code ec;
    fs::remove_all(service_dir, ec);
  });
}

void ModelService::script(const Json& script) {
  Json s = script;
  s["run"] = ++scripts_;  // a script unlike the last starts its counts anew
  write_file(dir_ / "requests.jsonl", "");
  write_file(dir_ / "script.json.tmp", s.dump());
  fs::rename(dir_ / "script.json.tmp", dir_ / "script.json");
}

std::vector<Json> ModelService::requests() const {
  std::vector<Json> out;
  std::istringstream lines(read_file(dir_ / "requests.jsonl"));
  for (std::string line; std::getline(lines, line);) out.push_back(Json::parse(line, nullptr, false));
  return out;
}

std::map<std::string, std::string> ModelService::claude_env(const fs::path& home) const {
  fs::create_directories(home / "tmp");
  std::map<std::string, std::string> env = {
      {"HOME", home.string()},
      {"PATH", "/usr/local/bin:/usr/bin:/bin"},
      {"LANG", "C.UTF-8"},
      {"TZ", "UTC"},
      {"CLAUDE_NO_INTERACTIVE", "1"},
      // Its own temporary folder, not one shared with other users' runs.
      {"CLAUDE_CODE_TMPDIR", (home / "tmp").string()},
      {"TMPDIR", (home / "tmp").string()},
      // Its own outside traffic off: updates, telemetry, error reports.
      {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
      {"DISABLE_AUTOUPDATER", "1"},
      {"DISABLE_TELEMETRY", "1"},
      {"DISABLE_ERROR_REPORTING", "1"},
      // One retry instead of ten over about three minutes.
      {"CLAUDE_CODE_MAX_RETRIES", "1"},
  };
  // As root it refuses --dangerously-skip-permissions outside a sandbox.
  if (::geteuid() == 0) env["IS_SANDBOX"] = "1";
  if (in_own_network()) {
    env["NODE_EXTRA_CA_CERTS"] = (dir_ / "ca.pem").string();
  } else {
    env["ANTHROPIC_BASE_URL"] = "http://127.0.0.1:" + std::to_string(port_);
  }
  return env;
}

std::map<std::string, std::string> ModelService::opencode_env(const fs::path& home, const std::string& api_key) const {
  const Json config = {{"provider",
                        {{"orbana",
                          {{"name", "Orbana Provider"},
                           {"npm", "@ai-sdk/openai-compatible"},
                           {"options", {{"apiKey", api_key}, {"baseURL", "http://127.0.0.1:" + std::to_string(port_) + "/v1"}}},
                           {"models", {{"stand-in", {{"id", "stand-in"}, {"name", "stand-in"}}}}}}}}},
                       {"model", "orbana/stand-in"}};
  fs::create_directories(home / "tmp");
  return {{"HOME", home.string()},
          {"PATH", "/usr/local/bin:/usr/bin:/bin"},
          {"LANG", "C.UTF-8"},
          {"TZ", "UTC"},
          {"TMPDIR", (home / "tmp").string()},
          {"OPENCODE_PURE", "1"},
          {"OPENCODE_CONFIG_DIR", (home / "config").string()},
          {"OPENCODE_CONFIG_CONTENT", config.dump()},
          {"OPENCODE_DISABLE_AUTOUPDATE", "1"},
          {"OPENCODE_DISABLE_MODELS_FETCH", "1"},
          {"OPENCODE_DISABLE_LSP_DOWNLOAD", "1"},
          {"OPENCODE_DISABLE_DEFAULT_PLUGINS", "1"}};
}

}  // namespace contract
