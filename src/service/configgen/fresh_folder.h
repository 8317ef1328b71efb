#pragma once
// A folder written in full beside the one it is to replace, then swapped
// in with one rename, so readers of the old folder's path see the old
// folder or the new one, never a half-written or half-removed one.
//
//   auto fresh = FreshFolder::beside("/data/agent-configs/<role>");  // /data/agent-configs/.<role>.new-XXXXXX
//   write_everything_into(fresh->path());
//   if (auto st = fresh->replace("/data/agent-configs/<role>"); !st) ...;
//
// A FreshFolder that is never put in place is removed with what it holds.
// Not thread safe; one owner.

#include <string>

#include "base/error.h"

namespace orbana::configgen {

class FreshFolder {
 public:
  // An empty folder of its own in `target`'s parent (made when missing):
  // "创建配置目录失败: <why>".
  static Result<FreshFolder> beside(const std::string& target);

  FreshFolder(FreshFolder&& other) noexcept;
  FreshFolder& operator=(FreshFolder&&) = delete;
  FreshFolder(const FreshFolder&) = delete;
  FreshFolder& operator=(const FreshFolder&) = delete;
  ~FreshFolder();

  const std::string& path() const { return path_; }

  // Puts this folder at `target` in one step (exchanged with the folder
  // there, which is then removed; or moved there when there is none):
  // "替换配置目录失败: <why>", with `target` as it was.
  Status replace(const std::string& target);

 private:
  explicit FreshFolder(std::string path) : path_(std::move(path)) {}
  Status replace_in_two_steps(const std::string& target);

  std::string path_;  // empty once moved from or put in place
};

}  // namespace orbana::configgen
