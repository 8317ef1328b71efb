// The server's transport with the server's own body bounds
// (server/body_bounds.h), on loopback, in this process:
//   1. a person's posts (2 KiB messages, 1 MiB messages, 20 MiB uploads)
//      alone, then beside `floor` connections from the same address that
//      each declared an 8 MiB body and stopped after 64 KiB, the slow
//      floor: how long a post sent at once waits while the server still
//      accepts them and reads what they sent, how long that takes, then (the
//      bodies having waited more than a second) how many posts are
//      taken, how many of the waiting bodies gave way, and the memory
//      they held;
//   2. the address space and memory taken by `heads` connections that each
//      declare a 256 MiB body (by length, or chunked) and send 16 bytes of
//      it, beside as many connections that sent nothing;
//   3. the memory a 160 MiB upload takes while it arrives and while its
//      handler reads it, sent with its length and chunked: the peak of the
//      process's own (anonymous) memory above what it was before, sampled
//      every 5 ms, beside the bytes on disk;
//   4. the memory held by `held` chunked bodies of 130 KiB from one
//      address, each stopped short of its end;
//   5. a 2 KiB post beside 0, `stalled`/4 and `stalled` bodies stopped at
//      64 KiB from the same address, as a ratio to the same post alone:
//      sent just after them (so behind the server's accepting and reading
//      them), then once they all wait past the yield (so each post makes
//      one of them give way).
//
//   bench_bodies [floor=8192] [heads=2000] [held=2000] [stalled=4000]
//
// Prints figures only.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/executor.h"
#include "common/proc_status.h"
#include "http/server.h"
#include "server/body_bounds.h"

namespace {

using namespace orbana;
using namespace std::chrono_literals;

// A blocking loopback connection with a receive time-out.
struct Conn {
  int fd = -1;
  explicit Conn(std::uint16_t port) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{.tv_sec = 30, .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  Conn(Conn&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  ~Conn() {
    if (fd >= 0) ::close(fd);
  }
  bool send(std::string_view d) {
    while (!d.empty()) {
      const ssize_t n = ::send(fd, d.data(), d.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      d.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // The status of the answer, 0 when none came within 30 s.
  int status() {
    char buf[64];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    return n > 12 ? std::atoi(buf + 9) : 0;
  }
};

std::string post_head(const char* path, std::uint64_t length) {
  return std::string("POST ") + path + " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

// Posts `count` bodies of `size` to `path` one after another: how many were
// taken.
// The longest a post took, from its connection to its answer, in ms, and
// which post it was.
double slowest_ms = 0;
std::string slowest_post;

int posts_taken(std::uint16_t port, const char* path, std::size_t size, int count, std::string& others) {
  const std::string body(size, 'p');
  int taken = 0;
  for (int i = 0; i < count; ++i) {
    const auto start = std::chrono::steady_clock::now();
    Conn c(port);
    // -1: no connection; -2: the head or body could not be sent.
    const int status = c.fd < 0 ? -1 : !c.send(post_head(path, size)) || !c.send(body) ? -2 : c.status();
    taken += status == 200;
    const double took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (took > slowest_ms) {
      slowest_ms = took;
      slowest_post = std::to_string(size >> 10) + " KiB #" + std::to_string(i + 1);
    }
    if (status != 200) others += " " + std::to_string(status) + "@" + std::to_string(i);
  }
  return taken;
}

void print_posts(const char* beside, std::uint16_t port) {
  slowest_ms = 0;
  std::string others;
  const int small = posts_taken(port, "/message", 2048, 40, others);
  const int mib = posts_taken(port, "/message", 1 << 20, 10, others);
  const int upload = posts_taken(port, "/upload", 20 << 20, 4, others);
  std::printf("  %-44s 2 KiB %2d/40   1 MiB %2d/10   20 MiB uploads %d/4   slowest %.0f ms (%s)%s%s\n", beside,
              small, mib, upload, slowest_ms, slowest_post.c_str(),
              others.empty() ? "" : "   other answers (status@post):", others.c_str());
}

long kib(const char* key) { return bench::status_kib(::getpid(), key); }

// The peak of a /proc/self/status figure while `work` runs, sampled every
// 5 ms, in KiB.
template <class Work>
long peak_kib(const char* key, Work&& work) {
  std::atomic<bool> done{false};
  std::atomic<long> peak{kib(key)};
  std::thread sampler([&] {
    while (!done) {
      peak = std::max(peak.load(), kib(key));
      std::this_thread::sleep_for(5ms);
    }
  });
  work();
  done = true;
  sampler.join();
  return std::max(peak.load(), kib(key));
}

// `body` as a chunked body in pieces of `piece` bytes.
std::string chunked_text(std::size_t size, std::size_t piece, char fill) {
  std::string out;
  const std::string part(piece, fill);
  char line[32];
  for (std::size_t at = 0; at < size; at += piece) {
    const std::size_t n = std::min(piece, size - at);
    std::snprintf(line, sizeof line, "%zx\r\n", n);
    out += line;
    out.append(part, 0, n);
    out += "\r\n";
  }
  return out;
}

// What waits for the server on `port` in the kernel (/proc/net/tcp): the
// connections not yet accepted (the listening socket's receive queue), and
// the bytes its other sockets received and it has not read yet.
// The time of one 2 KiB post, from its connection to its answer, in ms; a
// negative figure when it was not taken.
double post_ms(std::uint16_t port) {
  const std::string body(2048, 'p');
  const auto start = std::chrono::steady_clock::now();
  Conn c(port);
  const bool taken = c.fd >= 0 && c.send(post_head("/message", body.size())) && c.send(body) && c.status() == 200;
  const double took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  return taken ? took : -took;
}

// The median of `count` 2 KiB posts one after another, in ms; negative
// when one was not taken.
double median_post_ms(std::uint16_t port, int count) {
  std::vector<double> times;
  for (int i = 0; i < count; ++i) times.push_back(post_ms(port));
  if (std::any_of(times.begin(), times.end(), [](double t) { return t < 0; })) return -1;
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

struct Unread {
  std::uint64_t connections = 0;
  std::uint64_t bytes = 0;
};

Unread unread(std::uint16_t port) {
  Unread out;
  std::FILE* f = std::fopen("/proc/net/tcp", "r");
  if (!f) return out;
  char line[512];
  while (std::fgets(line, sizeof line, f)) {
    unsigned local_port = 0, state = 0;
    unsigned long tx = 0, rx = 0;
    if (std::sscanf(line, " %*d: %*8x:%4x %*8x:%*4x %2x %8lx:%8lx", &local_port, &state, &tx, &rx) == 4 &&
        local_port == port) {
      (state == 0x0A ? out.connections : out.bytes) += rx;  // 0A: listening
    }
  }
  std::fclose(f);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int floor_conns = argc > 1 ? std::atoi(argv[1]) : 8192;
  const int heads = argc > 2 ? std::atoi(argv[2]) : 2000;
  const int held = argc > 3 ? std::atoi(argv[3]) : 2000;
  const int stalled = argc > 4 ? std::atoi(argv[4]) : 4000;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure as it is measured
  rlimit nofile{};
  ::getrlimit(RLIMIT_NOFILE, &nofile);
  nofile.rlim_cur = nofile.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &nofile);

  TaskPool pool(16, "bench");
  http::Router router;
  for (const char* path : {"/message", "/upload"}) {
    router.post(path, [](http::RequestContext& ctx) { ctx.response().set_text(200, "ok"); });
  }
  // Reads the body through, as a form parser does.
  router.post("/read", [](http::RequestContext& ctx) {
    const std::string_view body = ctx.request().body.view();
    std::size_t zs = 0;
    for (const char c : body) zs += c == 'z';
    ctx.response().set_text(200, std::to_string(zs));
  });
  router.set_default_body_limit(server::kJsonBodySize);
  router.limit_body("POST", "/upload", server::kMaxBodySize);
  router.limit_body("POST", "/read", server::kMaxBodySize);
  if (!router.status()) return 1;
  http::ServerOptions options;
  options.dispatch = [&pool](std::function<void()> fn) { return pool.submit(std::move(fn)); };
  options.max_body_size = server::kMaxBodySize;
  options.body_in_memory = server::kBodyInMemory;
  options.max_body_bytes_held = server::kBodyMemoryHeld;
  options.small_body_size = server::kJsonBodySize;
  options.max_body_bytes_per_client = server::kBodyMemoryPerClient;
  options.max_body_file_bytes = server::kBodyFileBytes;
  options.small_body_file_reserve = server::kJsonBodiesReserved;
  options.max_body_file_bytes_per_client = server::kBodyFileBytesPerClient;
  http::Server server(router, options);
  if (!server.listen("127.0.0.1", 0)) return 1;
  const std::uint16_t port = server.port();

  std::printf("Address space and memory of %d connections:\n", heads);
  const auto measure = [&](const char* what, auto&& open) {
    std::this_thread::sleep_for(1s);  // what closed before is given back
    const long vm = kib("VmSize:");
    const long rss = kib("VmRSS:");
    std::vector<Conn> conns;
    for (int i = 0; i < heads; ++i) {
      Conn c(port);
      if (c.fd < 0 || !open(c, i)) break;
      conns.push_back(std::move(c));
    }
    std::this_thread::sleep_for(1s);
    std::printf("  %-56s address space %+7ld MiB   memory %+5ld MiB\n", what, (kib("VmSize:") - vm) / 1024,
                (kib("VmRSS:") - rss) / 1024);
  };
  measure("that sent nothing", [](Conn&, int) { return true; });
  const std::string chunked = "POST /upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n";
  measure("that declared 256 MiB bodies and sent 16 bytes", [&](Conn& c, int i) {
    return c.send((i % 2 == 0 ? post_head("/upload", 256 << 20) : chunked) + std::string(16, 'h'));
  });
  std::printf("A 160 MiB upload, the peak of anonymous memory above before it (sent, then read by its handler):\n");
  for (const bool chunked_upload : {false, true}) {
    constexpr std::size_t kUpload = 160u << 20;
    const std::string text = chunked_upload ? chunked_text(kUpload, 1 << 20, 'z') + "0\r\n\r\n" : std::string(kUpload, 'z');
    const std::string head = chunked_upload
                                 ? std::string("POST /read HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n")
                                 : post_head("/read", kUpload);
    std::this_thread::sleep_for(1s);
    const long before = kib("RssAnon:");
    int status = 0;
    const long peak = peak_kib("RssAnon:", [&] {
      Conn c(port);
      status = c.send(head) && c.send(text) ? c.status() : -2;
    });
    std::printf("  %-22s status %d   peak %+5ld MiB\n", chunked_upload ? "chunked" : "with its length", status,
                (peak - before) / 1024);
  }
  {
    std::this_thread::sleep_for(1s);
    const long before = kib("RssAnon:");
    std::vector<Conn> open;
    const std::string body = chunked_text(130 << 10, 4096, 'c');
    for (int i = 0; i < held; ++i) {
      Conn c(port);
      if (c.fd < 0 || !c.send("POST /upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n") ||
          !c.send(body)) {
        break;
      }
      open.push_back(std::move(c));
    }
    std::this_thread::sleep_for(2s);
    std::size_t refused = 0;
    for (auto& c : open) {
      char byte;
      refused += ::recv(c.fd, &byte, 1, MSG_DONTWAIT) > 0;
    }
    std::printf("%zu chunked bodies of 130 KiB from one address, each short of its end: anonymous memory %+ld MiB, "
                "%zu refused (the address's share of files, %llu MiB)\n",
                open.size(), (kib("RssAnon:") - before) / 1024, refused,
                static_cast<unsigned long long>(server::kBodyFileBytesPerClient >> 20));
  }
  std::printf("A person's posts taken, one at a time (in memory up to %llu KiB, %llu MiB; in files %llu MiB, "
              "%llu MiB of it for bodies of %llu MiB or less):\n",
              static_cast<unsigned long long>(server::kBodyInMemory >> 10),
              static_cast<unsigned long long>(server::kBodyMemoryHeld >> 20),
              static_cast<unsigned long long>(server::kBodyFileBytes >> 20),
              static_cast<unsigned long long>(server::kJsonBodiesReserved >> 20),
              static_cast<unsigned long long>(server::kJsonBodySize >> 20));
  print_posts("alone", port);
  const long rss_before = kib("VmRSS:");
  std::vector<Conn> at_floor;
  const std::string floor_body(64 << 10, 'f');
  for (int i = 0; i < floor_conns; ++i) {
    Conn c(port);
    if (c.fd < 0 || !c.send(post_head("/message", 8 << 20)) || !c.send(floor_body)) break;
    at_floor.push_back(std::move(c));
  }
  const auto sent = std::chrono::steady_clock::now();
  const auto since = [](std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
  };
  const Unread then = unread(port);
  {
    std::string others;
    slowest_ms = 0;
    const int taken = posts_taken(port, "/message", 2048, 1, others);
    std::printf("  a 2 KiB post sent at once, behind %llu of them not yet accepted and %llu MiB unread: %s in %.0f ms\n",
                static_cast<unsigned long long>(then.connections), static_cast<unsigned long long>(then.bytes >> 20),
                taken == 1 ? "taken" : "not taken", slowest_ms);
  }
  for (Unread u = unread(port); (u.connections > 0 || u.bytes > 0) && since(sent) < 60'000; u = unread(port)) {
    std::this_thread::sleep_for(20ms);
  }
  std::printf("  the server had accepted them and read all they sent %.0f ms after the last was sent\n", since(sent));
  std::this_thread::sleep_for(1500ms);
  const long rss_waiting = kib("VmRSS:");
  char beside[64];
  std::snprintf(beside, sizeof beside, "beside %zu bodies stopped at 64 KiB", at_floor.size());
  print_posts(beside, port);
  std::size_t gave_way = 0;
  for (auto& c : at_floor) {
    char byte;
    gave_way += ::recv(c.fd, &byte, 1, MSG_DONTWAIT) == 0;
  }
  std::printf("  those bodies held %+ld MiB of memory; %zu of them gave way to the posts\n",
              (rss_waiting - rss_before) / 1024, gave_way);
  at_floor.clear();
  std::this_thread::sleep_for(500ms);

  std::printf("A 2 KiB post beside bodies stopped at 64 KiB (8 MiB declared) from its own address, in ms and as a ratio "
              "to the post alone (the median of 9):\n");
  std::this_thread::sleep_for(1500ms);
  const double alone = median_post_ms(port, 9);
  std::printf("  alone %.1f ms\n", alone);
  for (const int n : {0, stalled / 4, stalled}) {
    std::vector<Conn> stopped;
    for (int i = 0; i < n; ++i) {
      Conn c(port);
      if (c.fd < 0 || !c.send(post_head("/message", 8 << 20)) || !c.send(floor_body)) break;
      stopped.push_back(std::move(c));
    }
    const auto stopped_at = std::chrono::steady_clock::now();
    const double just_after = post_ms(port);
    for (Unread u = unread(port); (u.connections > 0 || u.bytes > 0) && since(stopped_at) < 120'000; u = unread(port)) {
      std::this_thread::sleep_for(20ms);
    }
    std::this_thread::sleep_for(1500ms);  // past the yield
    const double waiting = median_post_ms(port, 9);
    std::printf("  beside %4zu: sent just after them %8.1f ms (x%7.1f)   once they wait %6.1f ms (x%5.1f)\n",
                stopped.size(), just_after, just_after / alone, waiting, waiting / alone);
    stopped.clear();
    std::this_thread::sleep_for(1500ms);  // what closed is given back
  }

  server.shutdown(1s);
  return 0;
}
