#pragma once
// Temp folders with files for the sandbox tests.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace orbana::sandbox::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "orbana-sandbox-XXXXXX").string();
    if (::mkdtemp(tmpl.data())) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }

  // Writes `rel` below the folder, making its parents.
  void write(const std::string& rel, const std::string& text, bool executable = false) const {
    const auto p = path_ / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    if (executable) {
      std::filesystem::permissions(p, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                          std::filesystem::perms::group_exec);
    }
  }

 private:
  std::filesystem::path path_;
};

}  // namespace orbana::sandbox::testing
