/*
 * Keeps a role's configuration as generation folders in a hidden store, with one symlink naming
 * the current one. make_generation creates an empty folder, the caller fills it and its `owned`
 * and `carried`, and put_in_place writes those to the manifest before it switches the link.
 * current and others read them back from disk, since the object itself holds nothing but paths.
 * adopt relies on these records to tell generated entries from the CLI's, moving the latter into
 * cli/, from where link_cli_entries links them into another generation.
 */
#include "service/configgen/role_home.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/json.h"
#include "service/configgen/private_file.h"

namespace orbana::configgen {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kGenerationPrefix = "gen-";
constexpr std::string_view kManifestSuffix = ".json";

std::string errno_text() { return std::strerror(errno); }

// lstat counts a dangling link as present, so a name it occupies is not taken for free.
bool exists_here(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

bool is_real_dir(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string cli_link_target(const std::string& name) { return RoleHome::cli_link_to(name); }

// What an older layout's folder holds of our writing: the four kinds'
// folders and what a settings package puts there.
const std::set<std::string>& older_layout_owned() {
  static const std::set<std::string> kOwned{"agents", "commands", "rules", "skills", "settings.json", "hooks"};
  return kOwned;
}

// Names only a generation writes: what the CLI's folder holds of them was
// left there by an earlier layout, and no run reads it.
bool generated_only(const std::string& name) { return name == "settings.json" || name == "hooks"; }

// The entry at `a` was last changed after the one at `b`.
bool newer(const std::string& a, const std::string& b) {
  struct stat sa {}, sb {};
  // When either time cannot be read the answer is true, so merge_into tries the rename rather than
  // unlinking `from`. Equal times give false, and the file already at `to` stays.
  if (::lstat(a.c_str(), &sa) != 0 || ::lstat(b.c_str(), &sb) != 0) return true;
  if (sa.st_mtim.tv_sec != sb.st_mtim.tv_sec) return sa.st_mtim.tv_sec > sb.st_mtim.tv_sec;
  return sa.st_mtim.tv_nsec > sb.st_mtim.tv_nsec;
}

// Moves `from` to `to`; where both are folders, entry by entry, so what
// either holds survives; where both are files, the one saved last stays,
// whichever run's adopt comes last. Anything that cannot move stays at
// `from`.
void merge_into(const std::string& from, const std::string& to) {
  if (!exists_here(to)) {
    ::rename(from.c_str(), to.c_str());
    return;
  }
  if (!is_real_dir(from) || !is_real_dir(to)) {
    // A folder facing a file also lands here: rename refuses that pair in both directions, so both
    // stay where they are.
    if (is_real_dir(from) || is_real_dir(to) || newer(from, to)) {
      ::rename(from.c_str(), to.c_str());
    } else {
      ::unlink(from.c_str());
    }
    return;
  }
  // The closing rmdir succeeds only on an empty folder, so entries that could not move keep `from`
  // alive.
  for (const auto& name : RoleHome::entries_of(from)) merge_into(from + "/" + name, to + "/" + name);
  ::rmdir(from.c_str());
}

std::string hex(std::uint64_t v) {
  std::ostringstream out;
  out << std::hex << v;
  return out.str();
}

// mkstemp finds a free name, but symlink needs one that does not exist, so the file is removed
// again and only its name is returned.
Result<std::string> temp_name(const std::string& pattern) {
  std::string buf = pattern + "XXXXXX";
  const int fd = ::mkstemp(buf.data());
  if (fd < 0) return fail(ErrorKind::Unavailable, errno_text());
  ::close(fd);
  ::unlink(buf.c_str());
  return buf;
}

Status write_manifest(const Generation& g) {
  Json owned = Json::array();
  for (const auto& name : g.owned) owned.push_back(name);
  Json j{{"owned", std::move(owned)}};
  // Written as hexadecimal text, 255 as "ff"; read_generation parses it in base 16.
  if (g.stamp) j["stamp"] = hex(*g.stamp);
  if (!g.carried.empty()) j["carried"] = g.carried;
  const std::string path = g.path + std::string(kManifestSuffix);
  const std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << dump_json(j);
    // The stream buffers, so a full disk may show only at the flush; checking here keeps a cut
    // manifest from being renamed into place.
    if (!out.flush()) return fail(ErrorKind::Unavailable, "cannot write " + tmp);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(ErrorKind::Unavailable, errno_text());
  return {};
}

}  // namespace

// One "../" leaves the generation and one more is added per slash: "CLAUDE.md" gives
// "../cli/CLAUDE.md", and "agents/review.md" gives "../../cli/agents/review.md", resolved from the
// generation's agents/ folder.
std::string RoleHome::cli_link_to(const std::string& rel) {
  std::string up = "../";
  for (const char c : rel) {
    if (c == '/') up += "../";
  }
  return up + "cli/" + rel;
}

// "/data/r1" gives the store "/data/.r1". A trailing slash would leave the filename empty and put
// the store inside the role's folder, hence the need for a clean path.
RoleHome::RoleHome(std::string folder) : folder_(std::move(folder)) {
  const fs::path f(folder_);
  store_ = (f.parent_path() / ("." + f.filename().string())).string();
  cli_ = store_ + "/cli";
}

// The names are gathered before the caller acts, so moving entries does not disturb the listing. A
// missing folder gives an empty set.
std::set<std::string> RoleHome::entries_of(const std::string& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    out.insert(it->path().filename().string());
  }
  return out;
}

std::optional<Generation> RoleHome::read_generation(const std::string& path) const {
  std::ifstream in(path + std::string(kManifestSuffix), std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  // With exceptions off, broken JSON comes back as a discarded value, which is no object, and so
  // counts as no manifest.
  const Json j = Json::parse(text.str(), nullptr, false);
  if (!j.is_object()) return std::nullopt;
  Generation g{.path = path, .owned = {}, .stamp = std::nullopt};
  if (j.contains("owned") && j["owned"].is_array()) {
    for (const auto& name : j["owned"]) {
      if (name.is_string()) g.owned.insert(name.get<std::string>());
    }
  }
  if (const auto carried = j.find("carried"); carried != j.end() && carried->is_object()) {
    for (const auto& [rel, signature] : carried->items()) {
      if (signature.is_string()) g.carried.emplace(rel, signature.get<std::string>());
    }
  }
  if (j.contains("stamp") && j["stamp"].is_string()) {
    const auto text = j["stamp"].get<std::string>();
    std::uint64_t v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 16);
    // The whole text must be a number: "1fz" stops at the z and leaves no stamp.
    if (ec == std::errc() && end == text.data() + text.size()) g.stamp = v;
  }
  return g;
}

std::optional<Generation> RoleHome::current() const {
  struct stat st {};
  if (::lstat(folder_.c_str(), &st) != 0) return std::nullopt;
  if (S_ISDIR(st.st_mode)) return Generation{.path = folder_, .owned = older_layout_owned(), .stamp = std::nullopt};
  std::error_code ec;
  const fs::path target = fs::read_symlink(folder_, ec);
  if (ec) return std::nullopt;
  // The link's text is relative to the folder that holds it, so ".r1/gen-Ab12Cd" is joined to the
  // parent of folder_.
  const std::string path = (fs::path(folder_).parent_path() / target).lexically_normal().string();
  if (!is_real_dir(path)) return std::nullopt;
  // A generation without its manifest owns nothing we know of: it is
  // written again, and nothing in it is taken for the CLI's.
  return read_generation(path).value_or(Generation{.path = path, .owned = entries_of(path), .stamp = std::nullopt});
}

Result<Generation> RoleHome::make_generation() const {
  std::error_code ec;
  fs::create_directories(store_, ec);
  if (ec) return fail(ErrorKind::Unavailable, "创建配置目录失败: " + ec.message());
  // It holds the person's login and settings: no one else's to read.
  ::chmod(store_.c_str(), 0700);
  std::string buf = store_ + "/" + std::string(kGenerationPrefix) + "XXXXXX";
  if (::mkdtemp(buf.data()) == nullptr) return fail(ErrorKind::Unavailable, "创建配置目录失败: " + errno_text());
  return Generation{.path = buf, .owned = {}, .stamp = std::nullopt};
}

Status RoleHome::put_in_place(const Generation& g) const {
  const auto failed = [](const std::string& why) { return fail(ErrorKind::Unavailable, "替换配置目录失败: " + why); };
  // The manifest must be there before the link names the generation, or current() would take every
  // entry in it as owned.
  if (auto st = write_manifest(g); !st) return failed(st.error().message());
  auto link = temp_name(store_ + "/link-");
  if (!link) return failed(link.error().message());
  const std::string target = fs::path(store_).filename().string() + "/" + fs::path(g.path).filename().string();
  if (::symlink(target.c_str(), link->c_str()) != 0) return failed(errno_text());
  if (is_real_dir(folder_)) {
    // An older layout's folder: exchanged for the link, then kept in the
    // home as a generation of its own until nothing reads it.
    if (::renameat2(AT_FDCWD, link->c_str(), AT_FDCWD, folder_.c_str(), RENAME_EXCHANGE) != 0) {
      // Saved first, because unlink may overwrite errno.
      const std::string why = errno_text();
      ::unlink(link->c_str());
      return failed(why);
    }
    // After the exchange the temporary name holds the old folder. Its new name, such as
    // "gen-old-gen-Ab12Cd", keeps the prefix others() looks for. The new generation is already in
    // place, so a failure from here on is not reported.
    const std::string aside = store_ + "/" + std::string(kGenerationPrefix) + "old-" + fs::path(g.path).filename().string();
    if (::rename(link->c_str(), aside.c_str()) == 0) {
      const Generation old{.path = aside, .owned = older_layout_owned(), .stamp = std::nullopt};
      ignore_error(write_manifest(old), "without it nothing in the old folder is taken for the CLI's");
    }
    return {};
  }
  // rename replaces the old link in one step, so the role's folder names either the old generation
  // or the new one.
  if (::rename(link->c_str(), folder_.c_str()) != 0) {
    const std::string why = errno_text();
    ::unlink(link->c_str());
    return failed(why);
  }
  return {};
}

void RoleHome::adopt(const Generation& g) const {
  for (const auto& name : entries_of(g.path)) {
    if (g.owned.contains(name) || generated_only(name)) continue;
    const std::string entry = g.path + "/" + name;
    std::error_code ec;
    // Our own link must not be moved: being newer than the file it points to, it could replace
    // that file in cli/ with a link to itself.
    if (fs::is_symlink(fs::symlink_status(entry, ec)) && fs::read_symlink(entry, ec).string() == cli_link_target(name)) {
      continue;
    }
    fs::create_directories(cli_, ec);
    merge_into(entry, cli_ + "/" + name);
    // Fails when the CLI wrote there again meanwhile: the next adopt takes it.
    if (!exists_here(entry)) ::symlink(cli_link_target(name).c_str(), entry.c_str());
  }
  // The first loop passes over owned names whole, so a changed copy inside an owned folder, such
  // as "agents/review.md", is reached only here.
  for (const auto& [rel, signature] : g.carried) {
    const std::string entry = g.path + "/" + rel;
    // An entry that was deleted leaves nothing to keep. The signature holds inode and time, so a
    // file renamed over the copy counts as changed even with the same text.
    if (!exists_here(entry) || entry_signature(entry, false) == signature) continue;
    std::error_code ec;
    // Once adopted, the entry is a link and its signature differs from the recorded one for good;
    // this test stops it from being moved again.
    if (fs::is_symlink(fs::symlink_status(entry, ec)) && fs::read_symlink(entry, ec).string() == cli_link_to(rel)) {
      continue;
    }
    const std::string kept = cli_ + "/" + rel;
    fs::create_directories(fs::path(kept).parent_path(), ec);
    merge_into(entry, kept);
    if (!exists_here(entry)) ::symlink(cli_link_to(rel).c_str(), entry.c_str());
  }
}

void RoleHome::link_cli_entries(const Generation& g) const {
  // Works on top-level names only: if the generation has its own agents/, nothing below
  // cli/agents/ is linked here.
  for (const auto& name : entries_of(cli_)) {
    if (generated_only(name)) continue;
    const std::string entry = g.path + "/" + name;
    if (!exists_here(entry)) ::symlink(cli_link_target(name).c_str(), entry.c_str());
  }
}

void RoleHome::remove(const Generation& g) const {
  std::error_code ec;
  // The manifest goes last, so a removal interrupted in the folder still leaves what is left with
  // its record of owned names.
  fs::remove_all(g.path, ec);
  fs::remove(g.path + std::string(kManifestSuffix), ec);
}

std::vector<Generation> RoleHome::others(const std::string& except) const {
  std::vector<Generation> out;
  for (const auto& name : entries_of(store_)) {
    const std::string path = store_ + "/" + name;
    // Manifests share the prefix but are files, so the folder test drops them. `except` is
    // compared as text and must be spelled as current() or make_generation() gives it.
    if (!name.starts_with(kGenerationPrefix) || path == except || !is_real_dir(path)) continue;
    // Without a manifest all entries count as owned and none as carried, so adopt moves nothing
    // out of it.
    out.push_back(read_generation(path).value_or(Generation{.path = path, .owned = entries_of(path), .stamp = std::nullopt}));
  }
  return out;
}

}  // namespace orbana::configgen
