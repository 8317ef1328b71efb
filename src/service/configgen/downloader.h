#pragma once
// Copies skill folders and subagent files out of the catalogue into a
// configuration folder.
//
//   configgen::Downloader d(cfg.GetSkillStoragePath(), cfg.GetSubagentStoragePath(), logger);
//   auto skills = configgen::ConfigFolder::open(role_dir, "skills");
//   auto copied = d.download_skill(ctx, skill, "claude_code", *skills);  // role_dir/skills/<name>
//
// A skill lands in <skills folder>/<name>, replacing whatever folder stood
// there, with every file flushed to stable storage before it is closed. The
// copy is made in a fresh work folder beside it (".orbana-copy-<uuid>",
// removed on failure) and renamed into place.
// Symbolic links and special files inside a skill folder are left out with
// a warning. A name that is not one plain path component is never joined to
// a folder: its copy fails with "检测到路径遍历攻击: <name>".
//
// The folders written to may lie in a project, where anyone's tools can
// plant symbolic links: a ConfigFolder is reached without following one and
// then held open, and everything below it is reached relative to its
// parent's open descriptor without following a link, so every write and
// removal stays inside it even if a link replaces a folder on its path or
// inside a copy while the copy runs; a link met on the way is refused
// rather than followed (or, inside a removed tree, removed itself).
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
#include "platform/pipe.h"

namespace orbana::configgen {

// The outcome of one skill copy of a project-level generation.
struct DownloadResult {
  std::string skill_id{};
  std::string skill_name{};
  std::string file_path{};  // empty when the copy failed
  std::optional<Error> error{};
  // The copy was refused for safety (a link in the copy's place, a name that
  // is no single folder name) rather than failed; not part of to_json.
  bool refused = false;
};

// "SkillID", "SkillName", "FilePath", "Error": the error is null for a copy
// and an empty object for a failure (its text is not carried).
Json to_json(const DownloadResult& result);

// The text of a refused asset name.
std::string traversal_error_text(std::string_view name);

// The text of a folder refused for being a symbolic link.
std::string link_error_text(std::string_view path);

// A folder held open: writes go relative to fd(), the open folder itself
// and not whatever its path names by then.
class ConfigFolder {
 public:
  // <root>/<rel>: `root` itself is taken as it is (links followed) and made
  // with its parents when missing; each "/"-separated part of `rel` is made
  // (0755) when missing and opened without following a link. A link on the
  // way fails with link_error_text(<its path>), anything else not a folder
  // with the system's text.
  static Result<ConfigFolder> open(const std::string& root, std::string_view rel);

  // The subfolder `name` of this folder, made when missing, as open() does.
  Result<ConfigFolder> open_child(std::string_view name) const;

  // The folder's path as given, for answers and logs.
  const std::string& shown() const { return shown_; }
  int fd() const { return fd_.get(); }

 private:
  ConfigFolder(platform::UniqueFd fd, std::string shown) : fd_(std::move(fd)), shown_(std::move(shown)) {}
  platform::UniqueFd fd_;
  std::string shown_;
};

class Downloader {
 public:
  // Kept for the record; every file is copied exactly once.
  static constexpr int kMaxRetries = 3;

  Downloader(std::string skill_storage_path, std::string subagent_storage_path, std::shared_ptr<log::Logger> logger);

  // Copies <skills>/<name> to <skills folder>/<name> and returns the copy's
  // shown path. "技能目录不存在: <name>" when the source is no folder (a link
  // included); link_error_text(<copy's path>) when a link stands in the
  // copy's place; "复制目录失败: ..." otherwise. A failed copy leaves the
  // folder that stood there before. The base agent type does not change the
  // copy.
  Result<std::string> download_skill(const ContextPtr& ctx, const model::Skill& skill, std::string_view base_agent_type,
                                     const ConfigFolder& skills_folder) const;

  // One result per skill, in order; every skill is attempted.
  std::vector<DownloadResult> download_skills(const ContextPtr& ctx, const std::vector<model::Skill>& skills,
                                              std::string_view base_agent_type,
                                              const ConfigFolder& skills_folder) const;

  // Writes <target>/<file name> (the name with each blank made "-", then
  // ".md") from the catalogue's file of that name, or, when that cannot be
  // read, the front-matter file "---\nname: N\ndescription: D\n---\n\nC".
  Status copy_subagent_to_dir(const model::Subagent& subagent, const std::string& target) const;

  // Removes <dir>/skills and then <dir>/rules when present: "删除 skills
  // 目录失败: ..." (rules then left alone), "删除 rules 目录失败: ...". A
  // link in either place is refused (link_error_text), never removed.
  Status clean_config_dir(const ConfigFolder& dir) const;

  // The catalogue folders it copies from.
  const std::string& skill_folder() const { return skill_storage_path_; }
  const std::string& subagent_folder() const { return subagent_storage_path_; }

 private:
  Status copy_dir_once(const std::string& source, const ConfigFolder& skills_folder, const std::string& name) const;

  std::string skill_storage_path_;
  std::string subagent_storage_path_;
  std::shared_ptr<log::Logger> logger_;
};

// The subagent's file name: blanks become "-", then ".md".
std::string subagent_file_name(std::string_view name);

// The bytes of a regular file; a link or special file is refused.
Result<std::string> read_regular_file(const std::string& path);

}  // namespace orbana::configgen
