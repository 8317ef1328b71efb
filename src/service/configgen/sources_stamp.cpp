// The stamp of what one generation of a role's folder reads: the role's
// bindings, each bound row's id, name and (for subagents, whose file may
// be written from the row) description and content, and every catalogue
// file and folder the copies read, by path, kind, size, inode and change
// time. Two equal stamps mean a generation would write the same folder.
//
// A file rewritten in place within one clock tick at the same size keeps
// its stamp; the catalogue replaces files through a rename (a new inode),
// so its own edits always show.

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "service/configgen/downloader.h"
#include "service/configgen/service.h"

namespace orbana::configgen {

namespace fs = std::filesystem;

namespace {

// FNV-1a over every field, each ended so that fields never run together.
class Stamp {
 public:
  void add(std::string_view text) {
    for (unsigned char c : text) mix(c);
    mix(0xff);
  }
  void add(std::uint64_t n) { add(std::string_view(reinterpret_cast<const char*>(&n), sizeof n)); }
  void add(const Uuid& id) { add(id.to_string()); }
  template <class T>
  void add_ids(const Result<std::vector<T>>& ids) {
    if (!ids) return add("!unreadable");
    for (const auto& id : *ids) add(id);
  }

  // The entry at `path` (not followed), and everything below it when it
  // is a folder, in name order.
  void add_tree(const std::string& path) {
    add_entry(path);
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(path, ec))) return;
    std::vector<std::string> below;
    for (auto it = fs::recursive_directory_iterator(path, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      below.push_back(it->path().string());
    }
    if (ec) add("!unlisted");
    std::sort(below.begin(), below.end());
    for (const auto& p : below) add_entry(p);
  }

  std::uint64_t value() const { return h_; }

 private:
  void mix(unsigned char c) {
    h_ ^= c;
    h_ *= 0x100000001b3ULL;
  }
  void add_entry(const std::string& path) {
    add(path);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return add("!missing");
    add(static_cast<std::uint64_t>(st.st_mode));
    add(static_cast<std::uint64_t>(st.st_size));
    add(static_cast<std::uint64_t>(st.st_ino));
    add(static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000000000ULL + static_cast<std::uint64_t>(st.st_mtim.tv_nsec));
    add(static_cast<std::uint64_t>(st.st_ctim.tv_sec) * 1000000000ULL + static_cast<std::uint64_t>(st.st_ctim.tv_nsec));
  }

  std::uint64_t h_ = 0xcbf29ce484222325ULL;
};

std::string markdown_path(const std::string& folder, const std::string& name) {
  return (fs::path(folder) / (name + ".md")).lexically_normal().string();
}

}  // namespace

std::uint64_t Service::sources_stamp(const ContextPtr& ctx, const Uuid& role_id) const {
  Stamp stamp;
  std::set<Uuid> skill_ids;
  const auto add_skills = [&](const Result<std::vector<Uuid>>& ids) {
    stamp.add_ids(ids);
    if (ids) skill_ids.insert(ids->begin(), ids->end());
  };

  // The ids of a binding list, then each bound row as `on_row` stamps it.
  const auto each_row = [&](const auto& ids, const auto& repo, const auto& on_row) {
    stamp.add_ids(ids);
    for (const Uuid& id : ids ? *ids : std::vector<Uuid>{}) {
      if (auto row = repo.find_by_id(ctx, id)) {
        stamp.add(row->name);
        on_row(*row);
      } else {
        stamp.add("!unreadable");
      }
    }
  };

  each_row(repos_.agent_settings.find_by_agent_role_id(ctx, role_id), repos_.settings, [&](const model::Settings& s) {
    if (!s.directory_path.empty()) stamp.add_tree(s.directory_path);
  });
  add_skills(repos_.agent_skills.find_by_agent_role_id(ctx, role_id));
  each_row(repos_.agent_commands.find_by_agent_role_id(ctx, role_id), repos_.commands, [&](const model::Command& c) {
    stamp.add_tree(markdown_path(folders_.commands, c.name));
    add_skills(repos_.command_skills.find_by_command_id(ctx, c.id));
  });
  auto subagents = repos_.agent_subagents.find_subagents_by_agent_role_id(ctx, role_id);
  if (!subagents) stamp.add("!subagents");
  for (const auto& s : subagents.value_or(std::vector<model::Subagent>{})) {
    stamp.add(s.id);
    stamp.add(s.name);
    stamp.add(s.description);
    stamp.add(s.content);
    stamp.add_tree((fs::path(downloader_.subagent_folder()) / subagent_file_name(s.name)).lexically_normal().string());
    add_skills(repos_.subagent_skills.find_by_subagent_id(ctx, s.id));
  }
  each_row(repos_.agent_rules.find_by_agent_role_id(ctx, role_id), repos_.rules,
           [&](const model::Rule& r) { stamp.add_tree(markdown_path(folders_.rules, r.name)); });
  stamp.add(folders_.person.stamp_text());
  const std::vector<Uuid> skills(skill_ids.begin(), skill_ids.end());
  each_row(Result<std::vector<Uuid>>(skills), repos_.skills, [&](const model::Skill& s) {
    stamp.add_tree((fs::path(downloader_.skill_folder()) / s.name).lexically_normal().string());
  });
  return stamp.value();
}

}  // namespace orbana::configgen
