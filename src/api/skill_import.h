#pragma once
// The routines behind the skill routes that bring files in (skill_import.cpp
// holds the routes themselves): reading a SKILL.md, the repository address
// rule, the outside skills directory client and the unpacking of its
// archives.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace orbana::api::skill_import {

// Title: the first line "#", white space, text (trimmed). Description: the
// text after the first "##" + "Description" heading up to the next "\n##"
// or the end (trimmed). Either may be empty. No front matter is read.
std::pair<std::string, std::string> parse_skill_md(std::string_view text);

// "https://<host>/..." or "git@<host>:..." for one of `hosts`, case-sensitive.
bool is_valid_repo_url(std::string_view url, const std::vector<std::string>& hosts);

// Percent-encoding of a query value (space as "+") and of one path segment
// (space as "%20", "/" encoded).
std::string query_escape(std::string_view s);
std::string path_escape(std::string_view s);

struct FederatedSkillData {
  std::string name;
  std::string description;
  std::string zip_content;
};

// The largest directory archive accepted; a larger body fails the download.
inline constexpr std::size_t kMaxDirectoryArchive = 100u << 20;

// GET <base>/api/v1/skills within 10 seconds: the answer's `data` (null when
// absent). "HTTP <status>" for any status but 200.
Result<Json> list_federated_skills(const ContextPtr& ctx, const std::string& base_url);

// Searches <base>/api/v1/skills?search=<name> and downloads the first hit's
// archive, each request within 30 seconds.
Result<FederatedSkillData> download_federated_skill(const ContextPtr& ctx, const std::string& base_url,
                                                    const std::string& skill_name);

// Unpacks a directory archive into `dest` (made with its parents): the
// package limits first, then every file entry without the root folder's
// prefix (the first folder of the first file entry that lies in one).
Status extract_zip_to_directory(std::string_view bytes, const std::string& dest);

}  // namespace orbana::api::skill_import
