// Loading the configuration file: any content either loads or fails with
// one of the documented texts, a loaded configuration passed validation,
// and loading the same file twice gives the same answer.

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "config/config.h"
#include "fuzz_support.h"

namespace {

std::string g_path;

std::string describe(const orbana::Result<orbana::config::Config>& r) {
  if (!r) return "error: " + r.error().message();
  return "ok: " + r->data.base_path + "|" + r->database.type + "|" + r->database.path + "|" +
         std::to_string(r->im.platforms.size());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* dir = std::getenv("TMPDIR");
  g_path = std::string(dir && *dir ? dir : "/tmp") + "/orbana-fuzz-config-" + std::to_string(::getpid()) + ".yaml";
  std::atexit([] { ::unlink(g_path.c_str()); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const int fd = ::open(g_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  FUZZ_CHECK(fd >= 0);
  FUZZ_CHECK(::write(fd, data, size) == static_cast<ssize_t>(size));
  ::close(fd);

  const auto cfg = orbana::config::Load(g_path);
  if (!cfg) {
    const std::string& msg = cfg.error().message();
    FUZZ_CHECK(msg.starts_with("failed to read config: ") || msg.starts_with("failed to unmarshal config: ") ||
               msg.starts_with("配置错误: "));
  } else {
    FUZZ_CHECK(!cfg->data.base_path.empty());
    FUZZ_CHECK(!cfg->agent_assets.base_path.empty());
    FUZZ_CHECK(!cfg->agent_config.data_dir.empty());
  }
  FUZZ_CHECK(describe(orbana::config::Load(g_path)) == describe(cfg));
  return 0;
}
