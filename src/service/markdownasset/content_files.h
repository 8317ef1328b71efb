#pragma once
// The content files of one Markdown asset kind: "<storage>/<name>.md".
//
// Only a name that is one plain path component has a file (see
// skill/asset_name.h): for any other name reads give nothing, writes fail
// and removals do nothing, so a name can never reach outside the folder.
// Writes go to a temporary file beside the target and are renamed over it,
// so a reader never sees half a file and a failed write leaves the old one.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orbana::markdown_asset {

class ContentFiles {
 public:
  explicit ContentFiles(std::string storage_path) : storage_(std::move(storage_path)) {}

  const std::string& storage_path() const { return storage_; }

  // The file of `name`, or nothing when the name is not one component.
  std::optional<std::filesystem::path> path_of(std::string_view name) const;

  // The file's bytes. A missing file is NotFound.
  Result<std::string> read(std::string_view name) const;

  // Creates the folder with its parents (0755) and writes the file (0644).
  // Failures: "创建存储目录失败: <cause>" (kind Unavailable) or "写入文件失败:
  // <cause>".
  Status write(std::string_view name, std::string_view content) const;
  // True when the failure is the folder's, not the file's.
  static bool is_folder_failure(const Error& e);

  // Whether the file is there (a broken name never is).
  bool exists(std::string_view name) const;
  // Removes the file; a missing file is no error.
  Status remove(std::string_view name) const;

 private:
  std::string storage_;
};

}  // namespace orbana::markdown_asset
