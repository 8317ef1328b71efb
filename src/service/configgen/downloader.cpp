/*
 * Copies skills, as folder trees, and subagents, as single Markdown files, out of two storage
 * folders into configuration folders, and can remove a configuration's skills and rules folders. A
 * ConfigFolder is reached one path part at a time, and a skill copy then works relative to its
 * descriptor. download_skills calls download_skill for each skill, which checks the name and looks
 * for links before copy_dir_once builds the copy under a work name and renames it into place.
 * Refusals are told from other failures by their message prefix, so those texts take part in the
 * control flow.
 */
#include "service/configgen/downloader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "base/uuid.h"
#include "platform/pipe.h"
#include "service/markdownasset/content_files.h"
#include "service/packagefs/copy.h"
#include "service/skill/asset_name.h"

namespace orbana::configgen {

namespace fs = std::filesystem;

namespace {

// Names of the copy's own work folders inside a skills folder; a skill
// name never starts with ".".
const std::string kWorkPrefix = ".orbana-copy-";

Status make_dirs(const std::string& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return fail(ErrorKind::Unavailable, "mkdir " + path + ": " + ec.message());
  return {};
}

}  // namespace

std::string traversal_error_text(std::string_view name) { return "检测到路径遍历攻击: " + std::string(name); }

std::string link_error_text(std::string_view path) {
  return "拒绝写入符号链接指向的位置: " + std::string(path);
}

namespace {

// Opens (making it when missing) the folder `name` in `parent` without
// following a link.
Result<platform::UniqueFd> open_child_dir(int parent, const std::string& name, const std::string& shown) {
  // EEXIST says only that something has this name, perhaps a file or a link; the openat below
  // decides whether it can be used.
  if (::mkdirat(parent, name.c_str(), 0755) != 0 && errno != EEXIST) {
    return tl::unexpected(platform::errno_error("mkdir " + shown, errno));
  }
  platform::UniqueFd fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd) return fd;
  // Saved first, as fstatat may overwrite errno. The open's own code need not tell a link from a
  // plain file, so the entry is looked at again to choose the message.
  const int err = errno;
  struct stat st;
  if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
    return fail(ErrorKind::Invalid, link_error_text(shown));
  }
  return tl::unexpected(platform::errno_error("open " + shown, err));
}

}  // namespace

Result<ConfigFolder> ConfigFolder::open(const std::string& root, std::string_view rel) {
  if (auto s = make_dirs(root); !s) return tl::unexpected(s.error());
  platform::UniqueFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return tl::unexpected(platform::errno_error("open " + root, errno));
  ConfigFolder folder(std::move(fd), root);
  // Takes one part per round: "a//b/./c" opens a, then b inside it, then c, skipping the empty
  // part and the dot. An empty `rel` leaves the root itself.
  while (!rel.empty()) {
    const auto slash = rel.find('/');
    const std::string_view part = rel.substr(0, slash);
    rel = slash == std::string_view::npos ? std::string_view() : rel.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    auto child = folder.open_child(part);
    if (!child) return tl::unexpected(child.error());
    folder = std::move(*child);
  }
  return folder;
}

Result<ConfigFolder> ConfigFolder::open_child(std::string_view name) const {
  // ".." is a real directory entry, not a link, so O_NOFOLLOW would let it climb out of the
  // folder.
  if (name == "..") return fail(ErrorKind::Invalid, traversal_error_text(name));
  const std::string shown = (fs::path(shown_) / name).string();
  auto fd = open_child_dir(fd_.get(), std::string(name), shown);
  if (!fd) return tl::unexpected(fd.error());
  return ConfigFolder(std::move(*fd), shown);
}

// Blanks are replaced one for one and nothing else changes, so "a b" and "a-b" both give "a-b.md".
std::string subagent_file_name(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c == ' ') c = '-';
  }
  return out + ".md";
}

Result<std::string> read_regular_file(const std::string& path) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return tl::unexpected(platform::errno_error("open " + path, errno));
  struct stat st;
  // The type is checked on the open descriptor, so the file examined is the one read even if the
  // path is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) return tl::unexpected(platform::errno_error("stat " + path, errno));
  if (!S_ISREG(st.st_mode)) return fail(ErrorKind::Invalid, "open " + path + ": not a regular file");
  std::string out;
  // Only a hint for the allocation; the loop reads until end of file, whatever size was reported.
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(platform::errno_error("read " + path, errno));
    }
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

Json to_json(const DownloadResult& result) {
  Json j;
  j["SkillID"] = result.skill_id;
  j["SkillName"] = result.skill_name;
  j["FilePath"] = result.file_path;
  j["Error"] = result.error ? Json::object() : Json(nullptr);
  return j;
}

Downloader::Downloader(std::string skill_storage_path, std::string subagent_storage_path,
                       std::shared_ptr<log::Logger> logger)
    : skill_storage_path_(std::move(skill_storage_path)),
      subagent_storage_path_(std::move(subagent_storage_path)),
      logger_(std::move(logger)) {}

Result<std::string> Downloader::download_skill(const ContextPtr&, const model::Skill& skill, std::string_view,
                                               const ConfigFolder& skills_folder) const {
  // Must come before any join: an absolute name would replace the storage folder in fs::path's
  // operator/, and ".." would leave it.
  if (!skill::is_plain_component(skill.name)) return fail(ErrorKind::Invalid, traversal_error_text(skill.name));
  const std::string source = (fs::path(skill_storage_path_) / skill.name).lexically_normal().string();
  struct stat st;
  if (::lstat(source.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return fail(ErrorKind::NotFound, "技能目录不存在: " + skill.name);
  }
  const std::string shown = (fs::path(skills_folder.shown()) / skill.name).string();
  // Checked here, outside the "复制目录失败" wrapping below, so that the message still starts with the
  // prefix download_skills looks for.
  if (::fstatat(skills_folder.fd(), skill.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
    return fail(ErrorKind::Invalid, link_error_text(shown));
  }
  if (auto s = copy_dir_once(source, skills_folder, skill.name); !s) return fail_wrap("复制目录失败", s.error());
  logger_->info("Skill 目录复制完成", {log::str("skill", skill.name), log::str("source", source),
                                       log::str("target", shown)});
  return shown;
}

// The copy is built in a fresh folder of its own and then renamed into
// place, so nothing planted under the old folder is ever written through.
Status Downloader::copy_dir_once(const std::string& source, const ConfigFolder& skills_folder,
                                 const std::string& name) const {
  const int parent = skills_folder.fd();
  const std::string shown = (fs::path(skills_folder.shown()) / name).string();
  // A random name in the same parent keeps the later rename within one folder, and mkdirat fails
  // rather than reuse an existing entry.
  const std::string fresh = kWorkPrefix + Uuid::random().to_string();
  if (::mkdirat(parent, fresh.c_str(), 0755) != 0) {
    return fail_wrap("创建目标目录失败", platform::errno_error("mkdir " + shown, errno));
  }
  auto drop = [&](const std::string& entry) {
    if (auto s = packagefs::remove_tree_at(parent, entry, shown); !s) {
      logger_->warn("清理临时目录失败", {log::str("path", shown), log::err(s.error())});
    }
  };
  platform::UniqueFd target(::openat(parent, fresh.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!target) {
    // Kept before drop, whose own system calls may change errno.
    const int err = errno;
    drop(fresh);
    return fail_wrap("创建目标目录失败", platform::errno_error("open " + shown, err));
  }
  auto skipped = [this](const std::string& path, std::string_view why) {
    logger_->warn("跳过非普通文件", {log::str("path", path), log::str("reason", why)});
  };
  // The old copy is still untouched at this point, so a failure costs only the work folder.
  if (auto s = packagefs::copy_dir_into(source, target.get(), shown, skipped, {.sync_files = true}); !s) {
    drop(fresh);
    return s;
  }
  const std::string old = kWorkPrefix + Uuid::random().to_string();
  // The old copy steps aside first, since a rename cannot replace a folder that has content.
  // ENOENT means a first copy; another failure ends the call with the old copy still in place.
  // renameat moves the entry itself, so a link that appeared since the check is not followed.
  const bool had_old = ::renameat(parent, name.c_str(), parent, old.c_str()) == 0;
  if (!had_old && errno != ENOENT) {
    const int err = errno;
    drop(fresh);
    return fail_wrap("清理目标目录失败", platform::errno_error("rename " + shown, err));
  }
  if (::renameat(parent, fresh.c_str(), parent, name.c_str()) != 0) {
    const int err = errno;
    drop(fresh);
    if (had_old) ::renameat(parent, old.c_str(), parent, name.c_str());  // the old copy back, when it can be
    return tl::unexpected(platform::errno_error("rename " + shown, err));
  }
  // The new copy is in place by now, so a failed removal is only logged and the call still
  // succeeds.
  if (had_old) drop(old);
  return {};
}

std::vector<DownloadResult> Downloader::download_skills(const ContextPtr& ctx, const std::vector<model::Skill>& skills,
                                                        std::string_view base_agent_type,
                                                        const ConfigFolder& skills_folder) const {
  std::vector<DownloadResult> out;
  out.reserve(skills.size());
  for (const auto& s : skills) {
    DownloadResult r{.skill_id = s.id.to_string(), .skill_name = s.name};
    if (auto copied = download_skill(ctx, s, base_agent_type, skills_folder)) {
      r.file_path = std::move(*copied);
    } else {
      const std::string& text = copied.error().message();
      // Matches the fixed text in front of the path or name. `text` refers into the error, so it
      // must be read before the move on the next line.
      r.refused = text.starts_with(link_error_text("")) || text.starts_with(traversal_error_text(""));
      r.error = std::move(copied.error());
    }
    out.push_back(std::move(r));
  }
  return out;
}

Status Downloader::copy_subagent_to_dir(const model::Subagent& subagent, const std::string& target) const {
  const std::string file_name = subagent_file_name(subagent.name);
  if (!skill::is_plain_component(subagent.name)) return fail(ErrorKind::Invalid, traversal_error_text(subagent.name));
  // Takes the ".md" off again, since ContentFiles is given the bare name: "Code Reviewer" becomes
  // "Code-Reviewer.md", then "Code-Reviewer".
  const std::string stem = file_name.substr(0, file_name.size() - 3);
  const markdown_asset::ContentFiles source_files(subagent_storage_path_);
  const markdown_asset::ContentFiles target_files(target);
  const std::string source = source_files.path_of(stem)->string();
  // A missing file, a link and a read error are treated alike: the subagent's own fields are used
  // instead. A failed write is returned and does not lead to the fallback.
  if (auto bytes = read_regular_file(source)) return target_files.write(stem, *bytes);
  logger_->warn("子代理文件不在存储目录，使用数据库内容",
                {log::str("subagent", subagent.name), log::str("source_path", source)});
  return target_files.write(stem, "---\nname: " + subagent.name + "\ndescription: " + subagent.description +
                                      "\n---\n\n" + subagent.content);
}

Status Downloader::clean_config_dir(const ConfigFolder& dir) const {
  for (const auto& [sub, step] : {std::pair{"skills", "删除 skills 目录失败"}, std::pair{"rules", "删除 rules 目录失败"}}) {
    struct stat st;
    // Looked at without following, so a link shows up as a link and is refused below. An absent
    // folder is skipped, so cleaning a new configuration succeeds.
    if (::fstatat(dir.fd(), sub, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISLNK(st.st_mode)) {
      return fail_wrap(step, Error(ErrorKind::Invalid, link_error_text((fs::path(dir.shown()) / sub).string())));
    }
    const std::string shown = (fs::path(dir.shown()) / sub).string();
    if (auto s = packagefs::remove_tree_at(dir.fd(), sub, shown); !s) return fail_wrap(step, s.error());
  }
  return {};
}

}  // namespace orbana::configgen
