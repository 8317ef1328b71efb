#pragma once
// Copies skill folders and subagent files out of the catalogue into a
// configuration folder.
//
//   configgen::Downloader d(cfg.GetSkillStoragePath(), cfg.GetSubagentStoragePath(), logger);
//   auto copied = d.download_skill(ctx, skill, "claude_code", role_dir);  // role_dir/skills/<name>
//
// A skill lands in <target>/skills/<name>, replacing whatever stood there,
// with every file flushed to stable storage before it is closed. Symbolic
// links and special files inside a skill folder are left out with a
// warning. A name that is not one plain path component is never joined to
// a folder: its copy fails with "检测到路径遍历攻击: <name>".
//
// Stateless apart from the folders and the logger; concurrent calls for
// different targets are safe. Two calls writing the same target are not
// coordinated here (the service serializes runs per agent role).

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "log/logger.h"
#include "model/markdown_asset.h"
#include "model/skill.h"

namespace orbana::configgen {

// The outcome of one skill copy of a project-level generation.
struct DownloadResult {
  std::string skill_id{};
  std::string skill_name{};
  std::string file_path{};  // empty when the copy failed
  std::optional<Error> error{};
};

// "SkillID", "SkillName", "FilePath", "Error": the error is null for a copy
// and an empty object for a failure (its text is not carried).
Json to_json(const DownloadResult& result);

// The text of a refused asset name.
std::string traversal_error_text(std::string_view name);

class Downloader {
 public:
  // Kept for the record; every file is copied exactly once.
  static constexpr int kMaxRetries = 3;

  Downloader(std::string skill_storage_path, std::string subagent_storage_path, std::shared_ptr<log::Logger> logger);

  // Copies <skills>/<name> to <target>/skills/<name> and returns the copy's
  // path. "技能目录不存在: <name>" when the source is no folder (a link
  // included); "创建目录失败: ...", "复制目录失败: ..." otherwise. What a
  // failed copy wrote stays. The base agent type does not change the copy.
  Result<std::string> download_skill(const ContextPtr& ctx, const model::Skill& skill, std::string_view base_agent_type,
                                     const std::string& target) const;

  // One result per skill, in order; every skill is attempted.
  std::vector<DownloadResult> download_skills(const ContextPtr& ctx, const std::vector<model::Skill>& skills,
                                              std::string_view base_agent_type, const std::string& target) const;

  // Writes <target>/<file name> (the name with each blank made "-", then
  // ".md") from the catalogue's file of that name, or, when that cannot be
  // read, the front-matter file "---\nname: N\ndescription: D\n---\n\nC".
  Status copy_subagent_to_dir(const model::Subagent& subagent, const std::string& target) const;

  // Removes <dir>/skills and then <dir>/rules when present: "删除 skills
  // 目录失败: ..." (rules then left alone), "删除 rules 目录失败: ...".
  Status clean_config_dir(const std::string& dir) const;

 private:
  Status copy_dir_once(const std::string& source, const std::string& target) const;

  std::string skill_storage_path_;
  std::string subagent_storage_path_;
  std::shared_ptr<log::Logger> logger_;
};

// The subagent's file name: blanks become "-", then ".md".
std::string subagent_file_name(std::string_view name);

// The bytes of a regular file; a link or special file is refused.
Result<std::string> read_regular_file(const std::string& path);

}  // namespace orbana::configgen
