#pragma once
// The temporary folder a package operation works in: a fresh folder of
// the system's temporary folder named from a fixed prefix, removed with
// everything in it when the object goes, on every way out.
//
//   auto dir = StagingDir::create("team-package-import-");
//   if (!dir) return tl::unexpected(dir.error());   // "创建临时目录失败: ..."
//   auto manifest = dir->unpack(bytes);              // extract + read + parse

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace orbana::teampackage {

class StagingDir {
 public:
  // "<tmp>/<prefix>XXXXXX"; failure "创建临时目录失败: <cause>".
  static Result<StagingDir> create(std::string_view prefix);

  StagingDir(StagingDir&& other) noexcept;
  StagingDir& operator=(StagingDir&&) = delete;
  StagingDir(const StagingDir&) = delete;
  ~StagingDir();

  const std::string& path() const { return path_; }

  // Extracts `archive` here ("解压 ZIP 失败: ..."), then reads
  // "manifest.json" at the root ("读取 manifest 失败: ...") and parses it as
  // JSON ("解析 manifest 失败: ...").
  Result<Json> unpack(std::string_view archive) const;

  // Writes `manifest` as "manifest.json" (two-space indent, 0644) at the
  // root: "写入 manifest 失败: ...".
  Status write_manifest(const Json& manifest) const;

 private:
  explicit StagingDir(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

}  // namespace orbana::teampackage
