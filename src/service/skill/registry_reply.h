#pragma once
// What skill registries answer, read without the transfer around it: an
// "api" registry's list of skills, a "github" registry's folder listing,
// and the skill name a listed file's download address gives.
//
//   auto skills = skill::decode_api_answer(resp.body);
//   for (const auto& e : *skill::decode_listing(listing.body)) ...
//
// Members are read the way a typed decoder reads them: an absent or null
// one leaves its field empty, unknown ones are ignored, and one of another
// JSON type than its field's fails the whole answer. Errors are
// ErrorKind::Invalid, with parse_json's text or a "json: ..." one.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orbana::skill {

struct RemoteSkill {
  std::string name{};
  std::string description{};
  std::optional<std::vector<std::string>> tags{};
  std::optional<std::vector<std::string>> supported_agents{};
  std::string version{};
};

// One entry of a hosting service's folder listing.
struct ListingEntry {
  std::string name{};
  std::string type{};  // "file", "dir", ...
  std::string download_url{};
};

// An object whose "skills" lists objects with "name", "description",
// "tags", "supported_agents" and "version"; a null entry carries no skill
// and is skipped. A null answer is refused; a missing or null "skills"
// gives no skills.
Result<std::vector<RemoteSkill>> decode_api_answer(std::string_view body);

// A list of objects with "name", "path" (read for its type only), "type"
// and "download_url"; null entries are skipped and a null answer is an
// empty listing.
Result<std::vector<ListingEntry>> decode_listing(std::string_view body);

// The skill a file downloaded from `path` (an address's path) holds: the
// path's last "/" part, percent-decoded when it decodes, less a ".md"
// ending.
std::string skill_name_from_path(std::string_view path);

}  // namespace orbana::skill
