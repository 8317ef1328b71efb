#pragma once
// The temporary folder a package operation works in: a fresh folder of
// the system's temporary folder named from a fixed prefix, removed with
// everything in it when the object goes, on every way out.
//
//   auto dir = StagingDir::create("team-package-import-");
//   if (!dir) return tl::unexpected(dir.error());   // "创建临时目录失败: ..."
//   auto manifest = dir->unpack(bytes);              // extract + read + parse
//   auto archive = dir->zip(ctx);                    // the folder as a zip file

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "platform/pipe.h"
#include "service/packagefs/zip_reader.h"

namespace orbana::teampackage {

// The most a package's "manifest.json" may hold. The manifest is parsed
// whole, at several times its size, by every preview, batch item and
// import: a package may carry large files, never a large manifest.
inline constexpr std::uint64_t kMaxManifestBytes = 4ull << 20;

// The text of "manifest.json" at the root of `folder`, refused before it is
// read when larger than kMaxManifestBytes: Invalid "manifest.json too
// large: N bytes (max 4MB)". Invalid "manifest.json not found" when the
// folder has none (or only a link, a folder or a special file by that
// name). No failure names the server's paths.
Result<std::string> read_manifest_text(const std::string& folder);

class StagingDir {
 public:
  // "<tmp>/<prefix>XXXXXX"; failure "创建临时目录失败: <cause>".
  static Result<StagingDir> create(std::string_view prefix);

  StagingDir(StagingDir&& other) noexcept;
  StagingDir& operator=(StagingDir&&) = delete;
  StagingDir(const StagingDir&) = delete;
  ~StagingDir();

  const std::string& path() const { return path_; }

  // Checks `archive` whole against packagefs::archive::checked_entries and
  // extracts it here ("解压 ZIP 失败: ..."), then reads "manifest.json" at
  // the root with read_manifest_text ("读取 manifest 失败: ...") and parses
  // it as JSON ("解析 manifest 失败: ...").
  Result<Json> unpack(const packagefs::ZipSource& archive) const;

  // Writes `manifest` as "manifest.json" (two-space indent, 0644) at the
  // root: "写入 manifest 失败: ...".
  Status write_manifest(const Json& manifest) const;

  // The archive of this folder (packagefs::create_zip's layout) in a
  // temporary file beside it that no folder names any more, so it is gone
  // once the descriptor closes, whoever closes it: the archive is never
  // held in memory, whatever its size. Stops, failing Cancelled, once
  // `ctx` ends. Fails "创建 ZIP 失败: ...".
  struct Archive {
    platform::UniqueFd file;
    std::uint64_t size = 0;
  };
  Result<Archive> zip(const ContextPtr& ctx) const;

 private:
  explicit StagingDir(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

}  // namespace orbana::teampackage
