// Project previews: requests/s and p50/p99 of a small file through the
// server's forwarding route against the same file fetched from the preview
// directly (wrk on loopback); MB/s and the process's peak memory for a
// 200 MB answer through the route against direct; MB/s of the exec-stream
// demultiplexer against a plain copy of the same bytes. The preview is a
// stub server of ours, published through a fake Docker Engine.
//
//   bench_sandbox [seconds=5] [connections=32] [wrk threads=2]
//
// Needs wrk on PATH (Debian package "wrk"). Prints figures only.

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "api/sandbox_handler.h"
#include "base/executor.h"
#include "http/client.h"
#include "http/server.h"
#include "service/sandbox/test_fake_engine.h"
#include "common/served.h"
#include "common/wrk_runner.h"

namespace {

using namespace orbana;
using bench::Served;
using SteadyClock = std::chrono::steady_clock;

// 200 << 20 is 209,715,200 bytes; the rates below divide by 1e6, so a full answer counts there as
// 209.7 MB.
constexpr std::size_t kBigBytes = 200u << 20;

// Peak resident memory of this process so far, in MiB.
double peak_rss_mib() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    // The kernel gives this mark in kB. The six characters of the label are skipped, strtod passes
    // over the blanks and stops at the unit, so 204800 kB becomes 200.0. The mark only rises, so a
    // later reading is never below an earlier one.
    if (line.rfind("VmHWM:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  }
  return 0;
}

// Seconds to fetch `url` whole, reading as it comes.
double fetch_seconds(const std::string& url, std::size_t& got) {
  http::ClientRequest req;
  req.url = url;
  got = 0;
  // Chunks are counted and dropped. Keeping them would add the whole answer to this process's peak
  // memory, which main() is measuring.
  req.on_body = [&](std::string_view chunk) {
    got += chunk.size();
    return true;
  };
  const auto start = SteadyClock::now();
  auto r = http::fetch(req);
  // A failed fetch is reported but still timed; `got` then holds the bytes that came before the
  // failure.
  if (!r) std::fprintf(stderr, "fetch %s: %s\n", url.c_str(), r.error().message().c_str());
  return std::chrono::duration<double>(SteadyClock::now() - start).count();
}

void demux_figures() {
  constexpr std::size_t kFrame = 32 * 1024;
  constexpr std::size_t kFrames = 8192;  // 256 MiB of payload
  std::string wire;
  const std::string payload(kFrame, 'p');
  // One round of `wire` is a frame for stream 1 followed by one for stream 2, hence half as many
  // rounds as frames: 4096 rounds x 2 frames x 32 KiB = 256 MiB.
  for (int s : {1, 2}) wire += sandbox::testing::frame(s, payload);
  const std::size_t rounds = kFrames / 2;
  // Fed in 16 KiB reads, the size a socket read typically gives.
  auto run = [&](auto&& sink) {
    const auto start = SteadyClock::now();
    for (std::size_t r = 0; r < rounds; ++r) {
      // substr clips at the end of `wire`, so the last read of a round may be shorter than 16 KiB.
      for (std::size_t off = 0; off < wire.size(); off += 16384) sink(std::string_view(wire).substr(off, 16384));
    }
    return std::chrono::duration<double>(SteadyClock::now() - start).count();
  };
  std::size_t copied = 0;
  std::string copy;
  const double base = run([&](std::string_view piece) {
    copy.append(piece);
    copied += piece.size();
    // Emptied past 1 MiB, the same limit as for the demultiplexer's two outputs below, so neither
    // side is measured growing a buffer of hundreds of megabytes.
    if (copy.size() > (1u << 20)) copy.clear();
  });
  sandbox::StreamDemuxer demux;
  const double secs = run([&](std::string_view piece) {
    demux.feed(piece);
    if (demux.out().size() > (1u << 20)) demux.out().clear();
    if (demux.err().size() > (1u << 20)) demux.err().clear();
  });
  // Payload alone: 8192 x 32768 bytes is 268.4 MB. The plain copy's rate uses `copied` instead,
  // which counts the bytes of `wire` as they stand, framing included.
  const double mb = static_cast<double>(kFrames * kFrame) / 1e6;
  std::printf("exec demux: %.0f MB/s; plain copy of the same reads %.0f MB/s; ratio %.2f (%zu bytes copied)\n",
              mb / secs, static_cast<double>(copied) / 1e6 / base, (mb / secs) / (static_cast<double>(copied) / 1e6 / base),
              copied);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string seconds = argc > 1 ? argv[1] : "5";
  const std::string connections = argc > 2 ? argv[2] : "32";
  const std::string threads = argc > 3 ? argv[3] : "2";

  Served preview;
  const std::string small(1024, 's');
  preview.router.get("/small.txt", [&](http::RequestContext& c) { c.response().set_text(200, small); });
  preview.router.get("/big", [](http::RequestContext& c) {
    c.response().stream = [](http::Response& head, http::BodyWriter& body) {
      head.headers.set("Content-Length", std::to_string(kBigBytes));
      const std::string piece(256 * 1024, 'b');
      // 800 pieces of 256 KiB make up kBigBytes exactly, so the body matches the Content-Length
      // set above. A write that returns false ends the loop early.
      for (std::size_t sent = 0; sent < kBigBytes && body.write(piece); sent += piece.size()) {
      }
    };
  });
  preview.start(8);

  // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
  // string literal.
  char tmpl[] = "/tmp/orbana-sandbox-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const std::string repos = std::string(tmpl) + "/repos";
  std::filesystem::create_directories(repos + "/site");
  std::ofstream(repos + "/site/index.html") << "<p>";

  sandbox::testing::FakeEngine engine;
  engine.images = {"python:3.11-slim"};
  // Container port 3002 is mapped to the stub's own port, so a preview that seems to run in a
  // container is really the server above. The port is read here, after start().
  engine.port_map = {{"3002/tcp", std::to_string(preview.server->port())}};
  auto docker = sandbox::DockerClient::make(sandbox::DockerSettings::at(engine.docker_host(), "1.45"));
  if (!docker) return 1;
  sandbox::SandboxOptions options;
  options.wait_interval = std::chrono::milliseconds(10);
  sandbox::SandboxService svc(std::shared_ptr<sandbox::DockerClient>(std::move(*docker)),
                              sandbox::LocalProcessRunner(repos), options);
  auto run = svc.run_project(background(), {Uuid::random(), "site", "docker"});
  std::printf("\n");
  if (!run) {
    std::fprintf(stderr, "run: %s\n", run.error().message().c_str());
    return 1;
  }
  OutsideSlots waits(OutsideSlots::Limits{});
  api::SandboxHandler handler(svc, waits);
  Served front;
  auto group = front.router.group("/api/v1");
  handler.register_routes(group);
  front.start(8);
  // The run's id is part of the route, so this address can be built only once run_project has
  // succeeded.
  const std::string proxied = front.url("/api/v1/sandbox/" + run->id.to_string() + "/proxy");

  // Runs wrk with the settings from the command line, prints one row and returns the rate, which
  // the ratio below needs. wrk.txt lies in the temp folder that is removed at the end.
  auto report = [&](const char* what, const std::string& url) {
    const auto r = bench::run_wrk({"-t", threads, "-c", connections, "-d", seconds + "s", "--latency", url},
                                  std::filesystem::path(tmpl) / "wrk.txt");
    std::printf("%-22s %10.0f req/s  p50 %-8s p99 %-8s %s\n", what, r.requests_per_sec, r.p50.c_str(),
                 r.p99.c_str(), r.errors.c_str());
    return r.requests_per_sec;
  };
  const double direct = report("1 KiB direct", preview.url("/small.txt"));
  const double through = report("1 KiB through proxy", proxied + "/small.txt");
  std::printf("proxy/direct requests/s ratio: %.2f\n", direct > 0 ? through / direct : 0.0);

  std::size_t got = 0;
  // The order matters because the peak never falls: direct goes first, and the proxy adds to the
  // figure only where it needs more than the direct fetch did. Client, route and stub share this
  // process, so the peak covers all three.
  const double before = peak_rss_mib();
  const double d = fetch_seconds(preview.url("/big"), got);
  std::printf("200 MB direct:        %.0f MB/s (%zu bytes)\n", static_cast<double>(got) / 1e6 / d, got);
  const double mid = peak_rss_mib();
  const double p = fetch_seconds(proxied + "/big", got);
  // Time over time equals the ratio of rates when both fetches bring the same bytes: 0.5 s direct
  // and 1.0 s through the proxy give 0.50.
  std::printf("200 MB through proxy: %.0f MB/s (%zu bytes); ratio to direct %.2f\n",
               static_cast<double>(got) / 1e6 / p, got, d / p);
  std::printf("peak RSS: %.1f MiB before, %.1f MiB after direct, %.1f MiB after proxy\n", before, mid,
               peak_rss_mib());
  // Comes after the last peak reading, so that its buffers cannot show up in the memory figures.
  demux_figures();
  std::fflush(stdout);
  std::filesystem::remove_all(tmpl);
  return 0;
}
