// A stand-in for orbana-server as the installer's launcher sees it: started
// as "<program> -config <file>", it listens on 127.0.0.1 at the "port:"
// line of the file's server block (26305 when none), or at --port N.
//
// It answers from a script, the file named by FAKE_SERVER_SCRIPT or else
// ./fake-server.script in its working folder, read on every request:
//   health STATUS                       GET /health answers STATUS (default 200)
//   running STATUS HEADER_MS BODY_MS BODY
//                                       GET /api/v1/invocations/running: waits
//                                       HEADER_MS, sends the status line and
//                                       headers, waits BODY_MS, sends BODY
//                                       (default 200 0 0 {"instances":null})
// Anything else gets 404. SIGTERM ends it with exit status 0.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {

struct Script {
  int health = 200;
  int running_status = 200;
  long header_ms = 0;
  long body_ms = 0;
  std::string running_body = R"({"instances":null})";
};

Script load_script() {
  Script s;
  const char* env = std::getenv("FAKE_SERVER_SCRIPT");
  std::ifstream in(env && *env ? env : "fake-server.script");
  for (std::string line; std::getline(in, line);) {
    std::istringstream ls(line);
    std::string op;
    ls >> op;
    if (op == "health") {
      ls >> s.health;
    } else if (op == "running") {
      ls >> s.running_status >> s.header_ms >> s.body_ms;
      std::getline(ls >> std::ws, s.running_body);
    }
  }
  return s;
}

int port_from_config(const std::string& path) {
  std::ifstream in(path);
  bool in_server = false;
  int port = 26305;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("server:", 0) == 0) {
      in_server = true;
      continue;
    }
    if (!line.empty() && line[0] != ' ' && line[0] != '\t') in_server = false;
    const auto p = line.find("port:");
    if (in_server && p != std::string::npos) port = std::atoi(line.c_str() + p + 5);
  }
  return port;
}

void send_all(int fd, const std::string& s) {
  std::size_t off = 0;
  while (off < s.size()) {
    const ssize_t w = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (w <= 0) return;
    off += static_cast<std::size_t>(w);
  }
}

void serve(int fd) {
  std::string req;
  char buf[4096];
  while (req.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    req.append(buf, static_cast<std::size_t>(n));
  }
  const Script s = load_script();
  const auto sp1 = req.find(' ');
  const auto sp2 = req.find(' ', sp1 + 1);
  const std::string path = sp1 == std::string::npos ? "" : req.substr(sp1 + 1, sp2 - sp1 - 1);
  int status = 404;
  std::string body = "404 page not found\n";
  long header_ms = 0, body_ms = 0;
  if (path == "/health") {
    status = s.health;
    body = R"({"status":"ok"})";
  } else if (path == "/api/v1/invocations/running") {
    status = s.running_status;
    body = s.running_body;
    header_ms = s.header_ms;
    body_ms = s.body_ms;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(header_ms));
  send_all(fd, "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\nContent-Length: " +
                   std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(body_ms));
  send_all(fd, body);
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  int port = 26305;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "-config") == 0) port = port_from_config(argv[i + 1]);
    if (std::strcmp(argv[i], "--port") == 0) port = std::atoi(argv[i + 1]);
  }
  std::signal(SIGTERM, [](int) { std::_Exit(0); });
  const int ls = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(ls, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 || ::listen(ls, 64) < 0) {
    std::perror("fake-server: listen");
    return 1;
  }
  for (;;) {
    const int fd = ::accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::thread(serve, fd).detach();
  }
}
