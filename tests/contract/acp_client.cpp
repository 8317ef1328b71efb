// Drives an agent over ACP as the server's OpenCode adapter does, for
// recording what the real agent says:
//
//   acp-client PROMPT PROGRAM [ARGS...]
//
// It starts PROGRAM ARGS in the working folder with its own standard error,
// sends "initialize" (with the adapter's parameters), "session/new" for the
// working folder and "session/prompt" with PROMPT, grants every permission
// the agent asks for, and copies every line the agent writes to its own
// standard output. Once the prompt is answered it closes the agent's input
// and waits for it to end (killing it after 10 s), then exits with the
// agent's exit status; 124 when the agent does not answer within 120 s.
// A request left unanswered is named on standard error.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

namespace {

using Json = nlohmann::json;

int g_to = -1, g_from = -1;
pid_t g_child = -1;
std::string g_pending;

void send(const Json& message) {
  const std::string line = message.dump() + "\n";
  for (size_t done = 0; done < line.size();) {
    const ssize_t n = ::write(g_to, line.data() + done, line.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// Why the last wait for a line came back empty.
const char* g_no_line = "";

// The next line from the agent, copied to standard output; empty at its end
// or when the deadline passes.
std::string next_line(std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    if (const auto eol = g_pending.find('\n'); eol != std::string::npos) {
      std::string line = g_pending.substr(0, eol + 1);
      g_pending.erase(0, eol + 1);
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fflush(stdout);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      g_no_line = "the deadline passed";
      return {};
    }
    pollfd p{g_from, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[65536];
    const ssize_t n = ::read(g_from, buf, sizeof buf);
    if (n <= 0) {
      g_no_line = "the agent closed its output";
      return {};
    }
    g_pending.append(buf, static_cast<size_t>(n));
  }
}

// Reads until the answer to request `id`, answering the agent's own
// permission requests on the way; null, said on standard error, when none
// comes.
Json answer_to(int id, const char* method, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const std::string line = next_line(deadline);
    if (line.empty()) {
      std::fprintf(stderr, "acp-client: no answer to %s: %s\n", method, g_no_line);
      return nullptr;
    }
    const Json m = Json::parse(line, nullptr, false);
    if (!m.is_object()) continue;
    if (m.contains("method") && m.contains("id")) {
      if (m["method"] == "session/request_permission") {
        const Json& options = m["params"]["options"];
        send({{"jsonrpc", "2.0"},
              {"id", m["id"]},
              {"result", {{"outcome", {{"outcome", "selected"}, {"optionId", options.at(0).at("optionId")}}}}}});
      } else {
        send({{"jsonrpc", "2.0"}, {"id", m["id"]}, {"error", {{"code", -32601}, {"message", "Method not found"}}}});
      }
      continue;
    }
    if (m.value("id", Json()) == id) return m;
  }
}

int finish(bool answered) {
  ::close(g_to);
  int status = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (::waitpid(g_child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > until) {
      ::kill(g_child, SIGKILL);
      ::waitpid(g_child, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!answered) return 124;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: acp-client PROMPT PROGRAM [ARGS...]\n");
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  int in[2], out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) return 2;
  g_child = ::fork();
  if (g_child == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::close(in[1]);
    ::close(out[0]);
    ::execvp(argv[2], argv + 2);
    std::perror("acp-client: exec");
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  g_to = in[1];
  g_from = out[0];

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  char cwd[4096];
  const std::string folder = ::getcwd(cwd, sizeof cwd) != nullptr ? cwd : ".";
  send({{"jsonrpc", "2.0"},
        {"id", 1},
        {"method", "initialize"},
        {"params",
         {{"protocolVersion", 2025},
          {"clientCapabilities", {{"promptCapabilities", {{"image", false}, {"embeddedContext", false}}}}}}}});
  if (answer_to(1, "initialize", deadline).is_null()) return finish(false);
  send({{"jsonrpc", "2.0"}, {"id", 2}, {"method", "session/new"}, {"params", {{"cwd", folder}, {"mcpServers", Json::array()}}}});
  const Json created = answer_to(2, "session/new", deadline);
  if (created.is_null()) return finish(false);
  if (!created.contains("result")) {
    std::fprintf(stderr, "acp-client: session/new refused, no prompt sent\n");
    return finish(true);
  }
  send({{"jsonrpc", "2.0"},
        {"id", 3},
        {"method", "session/prompt"},
        {"params", {{"sessionId", created["result"]["sessionId"]}, {"prompt", {{{"type", "text"}, {"text", argv[1]}}}}}}});
  return finish(!answer_to(3, "session/prompt", deadline).is_null());
}
