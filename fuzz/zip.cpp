// Package archives as extraction meets them. Whatever the bytes, nothing is
// written beside the target folder, nothing under it is a link, and what
// was written keeps to the limits. An archive that extracts is a fixed
// point of the writer: the extracted tree, zipped, extracted again and
// zipped again, gives the same bytes.

#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "fuzz_support.h"
#include "service/packagefs/zip.h"

namespace fs = std::filesystem;
namespace pf = orbana::packagefs;

namespace {

fs::path scratch() {
  static const fs::path dir = fs::temp_directory_path() / ("orbana-fuzz-zip-" + std::to_string(::getpid()));
  return dir;
}

void check_tree(const fs::path& box, const fs::path& out) {
  for (const auto& e : fs::directory_iterator(box)) FUZZ_CHECK(e.path() == out);
  if (!fs::exists(out)) return;
  std::uintmax_t total = 0;
  std::uintmax_t files = 0;
  for (auto it = fs::recursive_directory_iterator(out); it != fs::recursive_directory_iterator(); ++it) {
    FUZZ_CHECK(!it->is_symlink());
    if (!it->is_regular_file()) {
      FUZZ_CHECK(it->is_directory());
      continue;
    }
    const auto size = it->file_size();
    FUZZ_CHECK(size <= pf::kMaxEntrySize);
    total += size;
    ++files;
  }
  FUZZ_CHECK(files <= pf::kMaxZipEntries);
  FUZZ_CHECK(total <= pf::kMaxTotalSize);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path box = scratch() / "box";
  const fs::path out = box / "out";
  std::error_code ec;
  fs::remove_all(scratch(), ec);
  fs::create_directories(box);

  const auto extracted = pf::extract_zip(orbana::fuzz::as_text(data, size), out.string());
  check_tree(box, out);
  if (extracted) {
    const auto first = pf::create_zip(out.string());
    FUZZ_CHECK(first.has_value());
    const fs::path again = scratch() / "again";
    FUZZ_CHECK(pf::extract_zip(*first, again.string()).has_value());
    const auto second = pf::create_zip(again.string());
    FUZZ_CHECK(second.has_value());
    FUZZ_CHECK(*first == *second);
  }
  fs::remove_all(scratch(), ec);
  return 0;
}
