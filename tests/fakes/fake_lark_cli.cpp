// A stand-in for `lark-cli`, the Feishu/Lark command-line tool: answers the
// commands the IM bridge runs the way the tool does, and prints a scripted
// event stream for `event +subscribe`. Set up through the environment:
//
//   FAKE_LARK_LOG      each run appends its arguments (after argv[0]) as one
//                      JSON array line to this file; card and message ids
//                      are counted from the runs already logged there
//                      ("card_1", "card_2", ...; "om_1", ...), so they keep
//                      counting across runs
//   FAKE_LARK_ONLY     the knobs below apply only to runs with an argument
//                      equal to this ("PATCH", "+messages-send", "--version")
//   FAKE_LARK_ONLY_PART  ... and only to runs with an argument holding this
//                      ("/cards/card_1/": the commands on one card)
//   FAKE_LARK_SLEEP_MS pause this long before answering
//   FAKE_LARK_PIDS     with a pause: also start a sleeping child in the same
//                      process group, and append both PIDs to this file, one
//                      a line, so a test can see the whole group end
//   FAKE_LARK_CODE     answer with this `code` (and FAKE_LARK_MSG as `msg`)
//   FAKE_LARK_NOISE    print this line before the JSON reply
//   FAKE_LARK_REPLY    print exactly this instead of the reply
//   FAKE_LARK_STDERR   write this line to standard error
//   FAKE_LARK_EXIT     end with this status (the default is 0)
//   FAKE_LARK_DOWN     while a file of this name exists, every command but
//                      "--version" and the event stream fails (status 1,
//                      a line on standard error), as a tool that cannot
//                      reach the platform does; it is still logged
//
// `event +subscribe` appends its PID to FAKE_LARK_PIDS (when set), prints
// the lines of the file FAKE_LARK_EVENTS as they are, then the line
// "fake-lark-cli: subscribed" on standard error, then exits (FAKE_LARK_EXIT)
// or, with FAKE_LARK_STAY=1, stays until signalled; FAKE_LARK_IGNORE_TERM=1
// makes it ignore SIGTERM.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

bool has_arg(const std::vector<std::string>& args, const std::string& a) {
  for (const auto& x : args) {
    if (x == a) return true;
  }
  return false;
}

bool has_arg_holding(const std::vector<std::string>& args, const std::string& part) {
  for (const auto& x : args) {
    if (x.find(part) != std::string::npos) return true;
  }
  return false;
}

// Appends the run to the log under an exclusive lock and gives how many
// earlier runs had an argument equal to `counted` (plus this one), so
// concurrent runs get distinct ids.
int log_run(const std::vector<std::string>& args, const std::string& counted) {
  const std::string path = env("FAKE_LARK_LOG");
  const bool counts = !counted.empty();
  if (path.empty()) return 1;
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return 1;
  ::flock(fd, LOCK_EX);
  int n = 1;
  if (counts) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
      auto prev = json::parse(line, nullptr, false);
      if (prev.is_array() && std::find(prev.begin(), prev.end(), json(counted)) != prev.end()) ++n;
    }
  }
  const std::string entry = json(args).dump() + "\n";
  (void)!::write(fd, entry.data(), entry.size());
  ::flock(fd, LOCK_UN);
  ::close(fd);
  return n;
}

void pause_ms(long ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

void sleep_with_child(long ms) {
  const std::string pids = env("FAKE_LARK_PIDS");
  if (!pids.empty()) {
    const pid_t child = ::fork();
    if (child == 0) {
      pause_ms(ms + 60'000);
      ::_exit(0);
    }
    std::ofstream(pids, std::ios::app) << ::getpid() << "\n" << child << "\n";
  }
  pause_ms(ms);
}

int subscribe() {
  if (const std::string pids = env("FAKE_LARK_PIDS"); !pids.empty())
    std::ofstream(pids, std::ios::app) << ::getpid() << "\n";
  const std::string events = env("FAKE_LARK_EVENTS");
  if (!events.empty()) {
    std::ifstream in(events, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) std::cout << line << "\n";
  }
  std::cout.flush();
  // Ignoring before the line: a test that waits for it may signal at once.
  if (env("FAKE_LARK_IGNORE_TERM") == "1") ::signal(SIGTERM, SIG_IGN);
  std::cerr << "fake-lark-cli: subscribed" << std::endl;
  if (env("FAKE_LARK_STAY") == "1") {
    for (;;) ::pause();
  }
  return std::atoi(env("FAKE_LARK_EXIT").c_str());
}

// The reply the tool gives for a command, or null for one it does not know.
json answer(const std::vector<std::string>& args, int n) {
  if (has_arg(args, "/open-apis/cardkit/v1/cards") && has_arg(args, "POST")) {
    return {{"code", 0}, {"msg", "success"}, {"data", {{"card_id", "card_" + std::to_string(n)}}}};
  }
  if (has_arg(args, "/open-apis/im/v1/messages") || has_arg(args, "+messages-send")) {
    std::string chat;
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
      if (args[i] == "--chat-id") chat = args[i + 1];
      if (args[i] == "--data") {
        auto body = json::parse(args[i + 1], nullptr, false);
        if (body.is_object()) chat = body.value("receive_id", "");
      }
    }
    return {{"code", 0}, {"msg", "success"}, {"data", {{"message_id", "om_" + std::to_string(n)}, {"chat_id", chat}}}};
  }
  if (has_arg(args, "PUT") || has_arg(args, "PATCH")) return {{"code", 0}, {"msg", "success"}};
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  std::string counted;
  if (has_arg(args, "/open-apis/cardkit/v1/cards")) counted = "/open-apis/cardkit/v1/cards";
  if (has_arg(args, "/open-apis/im/v1/messages")) counted = "/open-apis/im/v1/messages";
  if (has_arg(args, "+messages-send")) counted = "+messages-send";
  const int n = log_run(args, counted);

  // "--profile NAME" may come first.
  const std::size_t cmd = args.size() >= 2 && args[0] == "--profile" ? 2 : 0;
  if (args.size() >= cmd + 2 && args[cmd] == "event" && args[cmd + 1] == "+subscribe") return subscribe();

  if (const std::string down = env("FAKE_LARK_DOWN");
      !down.empty() && !has_arg(args, "--version") && ::access(down.c_str(), F_OK) == 0) {
    std::cerr << "fake-lark-cli: cannot reach the open platform\n";
    return 1;
  }

  const std::string only = env("FAKE_LARK_ONLY");
  const std::string part = env("FAKE_LARK_ONLY_PART");
  const bool knobs = (only.empty() || has_arg(args, only)) && (part.empty() || has_arg_holding(args, part));
  if (knobs && !env("FAKE_LARK_SLEEP_MS").empty()) sleep_with_child(std::atol(env("FAKE_LARK_SLEEP_MS").c_str()));

  if (has_arg(args, "--version")) {
    std::cout << "lark-cli version 0.0.0-fake\n";
  } else {
    json reply = answer(args, n);
    if (reply.is_null()) {
      std::cerr << "fake-lark-cli: unknown command\n";
      return 2;
    }
    if (knobs && !env("FAKE_LARK_CODE").empty()) {
      reply = {{"code", std::atoi(env("FAKE_LARK_CODE").c_str())}, {"msg", env("FAKE_LARK_MSG")}};
    }
    if (knobs && !env("FAKE_LARK_NOISE").empty()) std::cout << env("FAKE_LARK_NOISE") << "\n";
    if (knobs && std::getenv("FAKE_LARK_REPLY") != nullptr) {
      std::cout << env("FAKE_LARK_REPLY");
    } else {
      std::cout << reply.dump() << "\n";
    }
  }
  std::cout.flush();
  if (knobs && !env("FAKE_LARK_STDERR").empty()) std::cerr << env("FAKE_LARK_STDERR") << "\n";
  return knobs ? std::atoi(env("FAKE_LARK_EXIT").c_str()) : 0;
}
