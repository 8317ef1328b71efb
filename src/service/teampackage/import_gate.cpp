/*
 * Decides whether a package import may start. Entering sums the sizes an archive declares, checks
 * them together with the slot count and the free disk space, and books both in shared counters;
 * the pass handed back returns that booking when it is destroyed. One mutex guards the counters.
 */
#include "service/teampackage/import_gate.h"

#include <sys/statvfs.h>

#include <filesystem>

#include "service/packagefs/zip.h"
#include "service/packagefs/zip_reader.h"

namespace orbana::teampackage {

namespace {

// What unpacking the archive writes, as its directory declares it; an
// archive that cannot be read counts its own size (its import then fails
// on its own account).
std::uint64_t unpacked_size(std::string_view archive) {
  auto reader = packagefs::ZipReader::open(archive);
  if (!reader) return archive.size();
  std::uint64_t total = 0;
  for (;;) {
    // An entry that cannot be read ends the sum just as the last one does; what was added so far
    // stands.
    auto next = reader->next();
    if (!next || !*next) break;
    total += (**next).size;
    if (total > packagefs::kMaxTotalSize) return packagefs::kMaxTotalSize;
  }
  return total;
}

bool leaves_reserve(const std::string& dir, std::uint64_t need, std::uint64_t reserve) {
  struct statvfs fs {};
  if (::statvfs(dir.c_str(), &fs) != 0) return false;
  const auto free = static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
  // The first test keeps the unsigned subtraction from wrapping when `need` exceeds `free`.
  return free >= need && free - need >= reserve;
}

}  // namespace

ImportGate::ImportGate() : ImportGate(Options{}) {}

ImportGate::ImportGate(Options options) : options_(std::move(options)) {
  if (options_.staging_dir.empty()) {
    std::error_code ec;
    options_.staging_dir = std::filesystem::temp_directory_path(ec).string();
  }
}

Result<ImportGate::Pass> ImportGate::enter(std::string_view archive) {
  const std::uint64_t need = unpacked_size(archive);
  // Held from check to booking, so two callers cannot both take the last slot.
  std::lock_guard lock(mu_);
  if (running_ >= options_.slots) return fail(ErrorKind::Unavailable, std::string(kImportBusyText));
  if (!leaves_reserve(options_.staging_dir, unpacking_ + need, options_.reserve)) {
    return fail(ErrorKind::Unavailable, std::string(kImportDiskText));
  }
  ++running_;
  unpacking_ += need;
  return Pass(*this, need);
}

void ImportGate::leave(std::uint64_t bytes) {
  std::lock_guard lock(mu_);
  --running_;
  unpacking_ -= bytes;
}

}  // namespace orbana::teampackage
