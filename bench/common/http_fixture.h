#pragma once
// For the HTTP benchmarks: what every benchmarked server shares, a
// logger whose request entries are encoded in full and written to
// /dev/null, and the router set-up of a release-mode server.

#include <fcntl.h>

#include <filesystem>
#include <memory>

#include "log/logger.h"
#include "log/sink.h"
#include "server/build_info.h"
#include "server/routes.h"

namespace orbana::bench {

inline std::unique_ptr<log::Logger> discarding_logger() {
  const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  auto sink = std::make_shared<log::FdSink>(null_fd, "/dev/null", true);
  return std::make_unique<log::Logger>(log::Level::Info, std::vector<log::Output>{{sink, log::Encoding::Text, true}},
                                       sink);
}

inline server::RouterSetup release_setup(const std::filesystem::path& web_root) {
  server::RouterSetup setup;
  setup.mode = server::RouterMode::Release;
  setup.build = server::build_info();
  setup.web_root = web_root;
  return setup;
}

}  // namespace orbana::bench
