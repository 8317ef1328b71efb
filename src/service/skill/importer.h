#pragma once
// Skills brought in with their files: a zip upload, a shallow git clone of
// a repository, and the outside skills directory (a listing, a search and an
// archive download over HTTP).
//
//   skill::Importer importer(skills, {.storage_path = cfg.GetSkillStoragePath(),
//                                     .directory_base_url = cfg.skill.directory_base_url});
//   auto s = importer.upload(ctx, {.bytes = zip, .directory_name = "lint", ...});
//
// Every import writes the skill's files into a folder of its own below
// "<storage>/.temp" first; only when all is written does it create the
// catalogue row and move the folder to "<storage>/<name>". A failure at any
// step leaves neither a row nor files (no skill name starts with ".", so
// ".temp" is never a skill's folder).
//
// Failures: kind Invalid for what the request got wrong (the caller's 400),
// any other kind for the rest (500); the message is the text to answer.
// The importer holds references only and keeps no mutable state; imports
// run in parallel, and two imports of one name are decided by
// Service::create.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "model/skill.h"
#include "service/skill/service.h"

namespace orbana::skill {

struct ImporterOptions {
  // The skills folder the service uses.
  std::string storage_path{};
  // The outside skills directory: scheme and host, no trailing "/". Empty
  // means none is configured; its imports then fail like an unreachable one.
  std::string directory_base_url{};
  // Host names a repository import may clone from.
  std::vector<std::string> repo_hosts{"github.com", "gitee.com"};
  // The git program, looked up on PATH when it holds no "/".
  std::string git_program{"git"};
};

struct UploadRequest {
  std::string_view bytes{};  // the zip archive
  std::string directory_name{};
  std::string description{};
  std::string source_type{};  // "platform", "federated"; anything else is "personal"
};

class Importer {
 public:
  Importer(const Service& service, ImporterOptions options);

  Importer(const Importer&) = delete;
  Importer& operator=(const Importer&) = delete;

  // The archive within the package limits and its entries within
  // packagefs::check_entry (files and folders only, bounded names), with a
  // non-empty SKILL.md (any letter case, at any depth; the folder it lies in
  // is the root whose prefix every entry loses); a skill named
  // `directory_name`. An entry leading out of the skill's folder, or data
  // that breaks its declared size, refuses the archive ("解压文件失败: ...").
  Result<model::Skill> upload(const ContextPtr& ctx, const UploadRequest& req) const;

  // A shallow clone of an "https://<host>/..." or "git@<host>:..." address
  // for one of the repo hosts, within 60 seconds and without following
  // redirects, credentials in the address handed to git as the market's
  // clones hand them (market/shallow_clone.h); the skill is named by its top-level SKILL.md's title and
  // holds the clone's folders and regular files without anything of git. A
  // path in the clone past the bounds of packagefs::check_entry_path is
  // refused with its text.
  Result<model::Skill> import_from_repo(const ContextPtr& ctx, const std::string& repo_url) const;

  // The directory's listing: its answer's `data` (null when absent).
  Result<Json> list_directory(const ContextPtr& ctx) const;

  // The directory's first search hit for `skill_name`, with its archive.
  Result<model::Skill> import_from_directory(const ContextPtr& ctx, const std::string& skill_name) const;

 private:
  // Creates the row for `req` and moves the finished `staged` folder into
  // place; the row is removed again when the move fails.
  Result<model::Skill> publish(const ContextPtr& ctx, const CreateSkillRequest& req, const std::string& staged) const;

  const Service& service_;
  ImporterOptions options_;
};

// The routines behind the importer, open for tests.
namespace import_detail {

// "https://<host>/..." or "git@<host>:..." for one of `hosts`, case-sensitive.
bool is_valid_repo_url(std::string_view url, const std::vector<std::string>& hosts);

// Percent-encoding of a query value (space as "+") and of one path segment
// (space as "%20", "/" encoded).
std::string query_escape(std::string_view s);
std::string path_escape(std::string_view s);

}  // namespace import_detail

}  // namespace orbana::skill
