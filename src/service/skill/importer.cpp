#include "service/skill/importer.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>

#include "base/ascii.h"
#include "base/peer_fault.h"
#include "base/uuid.h"
#include "http/client.h"
#include "platform/pipe.h"
#include "service/market/shallow_clone.h"
#include "service/packagefs/archive.h"
#include "service/packagefs/fs_ops.h"
#include "service/packagefs/zip.h"
#include "service/skill/asset_name.h"
#include "service/skill/skill_md.h"

namespace orbana::skill {

namespace archive = packagefs::archive;

namespace import_detail {
namespace {

std::string escape(std::string_view s, bool query) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    const bool plain = std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' ||
                       (!query && (c == '$' || c == '&' || c == '+' || c == ',' || c == ':' || c == ';' ||
                                   c == '=' || c == '@'));
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else if (query && c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace

bool is_valid_repo_url(std::string_view url, const std::vector<std::string>& hosts) {
  for (const auto& host : hosts) {
    if (host.empty()) continue;
    if (url.starts_with("https://" + host + "/") || url.starts_with("git@" + host + ":")) return true;
  }
  return false;
}

std::string query_escape(std::string_view s) { return escape(s, true); }
std::string path_escape(std::string_view s) { return escape(s, false); }

}  // namespace import_detail

namespace {

namespace fs = std::filesystem;
using namespace import_detail;

constexpr auto kListTimeout = std::chrono::seconds(10);
constexpr auto kDownloadTimeout = std::chrono::seconds(30);
constexpr auto kCloneTimeout = std::chrono::seconds(60);
// The largest directory archive accepted; a larger body fails the download.
constexpr std::size_t kMaxDirectoryArchive = 100u << 20;

// What the request got wrong (400) and what failed here (500).
tl::unexpected<Error> refused(std::string text) { return fail(ErrorKind::Invalid, std::move(text)); }
tl::unexpected<Error> failed(std::string text) { return fail(ErrorKind::Internal, std::move(text)); }
// What another host sent breaks a rule we hold it to (502).
tl::unexpected<Error> peer_fault(std::string text) {
  return tl::unexpected(Error(ErrorKind::Invalid, std::move(text), &kPeerFault));
}

struct DirectorySkill {
  std::string name;
  std::string description;
  std::string zip_content;
};

Result<http::ClientResponse> get(const ContextPtr& ctx, const std::string& url, std::chrono::milliseconds timeout,
                                 std::size_t max_body = 0) {
  http::ClientRequest req;
  req.url = url;
  req.timeout = timeout;
  req.context = ctx;
  req.max_body_size = max_body;
  return http::fetch(req);
}

Status need_base(const std::string& base_url) {
  if (base_url.empty()) return fail(ErrorKind::Unavailable, "未配置技能目录地址 (skill.directory_base_url)");
  return {};
}

Result<Json> fetch_listing(const ContextPtr& ctx, const std::string& base_url) {
  if (auto st = need_base(base_url); !st) return tl::unexpected(st.error());
  auto resp = get(ctx, base_url + "/api/v1/skills", kListTimeout);
  if (!resp) return tl::unexpected(resp.error());
  if (resp->status != 200) return fail(ErrorKind::Unavailable, "HTTP " + std::to_string(resp->status));
  auto doc = parse_json(resp->body);
  if (!doc) return tl::unexpected(doc.error());
  if (!doc->is_object()) return fail(ErrorKind::Invalid, "json: cannot unmarshal " + std::string(doc->type_name()) +
                                                             " into Go value of type struct");
  auto data = doc->find("data");
  if (data == doc->end() || data->is_null()) return Json();
  if (!data->is_array()) return fail(ErrorKind::Invalid, "json: cannot unmarshal " + std::string(data->type_name()) +
                                                             " into field \"data\" of type array");
  return *data;
}

// Searches <base>/api/v1/skills?search=<name> and downloads the first hit's
// archive, each request within 30 seconds.
Result<DirectorySkill> download_skill(const ContextPtr& ctx, const std::string& base_url,
                                      const std::string& skill_name) {
  if (auto st = need_base(base_url); !st) return tl::unexpected(st.error());
  auto search = get(ctx, base_url + "/api/v1/skills?search=" + query_escape(skill_name), kDownloadTimeout);
  if (!search) return tl::unexpected(search.error());
  if (search->status != 200) {
    return fail(ErrorKind::Unavailable, "获取技能元数据失败: HTTP " + std::to_string(search->status));
  }
  auto doc = parse_json(search->body);
  if (!doc) return tl::unexpected(doc.error());
  const Json* data = nullptr;
  if (doc->is_object()) {
    auto it = doc->find("data");
    if (it != doc->end() && it->is_array()) data = &*it;
  }
  if (data == nullptr || data->empty()) return fail(ErrorKind::NotFound, "未找到技能: " + skill_name);
  const Json& first = data->front();
  const auto text = [&](const char* key) {
    if (!first.is_object()) return std::string();
    auto it = first.find(key);
    return it != first.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  DirectorySkill out{.name = text("name"), .description = text("description"), .zip_content = {}};
  auto archive = get(ctx, base_url + "/api/v1/skills/" + path_escape(text("id")) + "/download", kDownloadTimeout,
                     kMaxDirectoryArchive);
  if (!archive) return tl::unexpected(archive.error());
  if (archive->status != 200) {
    return fail(ErrorKind::Unavailable, "下载技能包失败: HTTP " + std::to_string(archive->status));
  }
  out.zip_content = std::move(archive->body);
  return out;
}

// The first folder of the first file entry that lies in one.
std::string archive_root(const std::vector<packagefs::ZipEntry>& entries) {
  for (const auto& e : entries) {
    if (e.is_folder()) continue;
    if (const auto slash = e.name.find('/'); slash != std::string::npos) return e.name.substr(0, slash);
  }
  return {};
}

// The entry that is the archive's skill file: the first file whose name's
// last part is "skill.md" in any letter case.
const packagefs::ZipEntry* find_skill_file(const std::vector<packagefs::ZipEntry>& entries) {
  for (const auto& e : entries) {
    if (!e.is_folder() && ascii_lower(archive::base_name(e.name)) == "skill.md") return &e;
  }
  return nullptr;
}

// Copies the clone below `dest_fd`: folders and regular files with their
// permission bits, in lexical order. Paths inside the clone that hold ".git"
// are skipped with everything below them; links and special files are never
// followed or copied.
Status copy_clone(const std::string& src, int dest_fd, const std::string& shown, const std::string& rel,
                  bool* over_bounds) {
  auto entries = packagefs::detail::list_dir(src);
  if (!entries) return tl::unexpected(entries.error());
  for (const auto& e : *entries) {
    const std::string inner = rel.empty() ? e.name : rel + "/" + e.name;
    if (inner.find(".git") != std::string::npos) continue;
    // The bounds of an uploaded archive's entries, so a clone cannot ask
    // for more folders than an upload may.
    if (auto st = packagefs::check_entry_path(inner); !st) {
      *over_bounds = true;
      return st;
    }
    const std::string from = src + "/" + e.name;
    const std::string to = shown + "/" + e.name;
    const mode_t mode = e.st.st_mode & 07777;
    if (S_ISDIR(e.st.st_mode)) {
      if (::mkdirat(dest_fd, e.name.c_str(), mode) != 0 && errno != EEXIST) {
        return tl::unexpected(platform::errno_error("mkdir " + to, errno));
      }
      platform::UniqueFd child(::openat(dest_fd, e.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!child) return tl::unexpected(platform::errno_error("open " + to, errno));
      if (auto st = copy_clone(from, child.get(), to, inner, over_bounds); !st) return st;
    } else if (S_ISREG(e.st.st_mode)) {
      platform::UniqueFd in(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
      if (!in) return tl::unexpected(platform::errno_error("open " + from, errno));
      platform::UniqueFd out(
          ::openat(dest_fd, e.name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode));
      if (!out) return tl::unexpected(platform::errno_error("open " + to, errno));
      char buf[64 * 1024];
      for (;;) {
        const ssize_t n = ::read(in.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return tl::unexpected(platform::errno_error("read " + from, errno));
        if (n == 0) break;
        if (auto st = packagefs::detail::write_all(out.get(), std::string_view(buf, static_cast<std::size_t>(n)), to);
            !st) {
          return st;
        }
      }
    }
  }
  return {};
}

// Copies the clone into the new folder `dest`, made with the clone root's
// permission bits. `over_bounds` tells a path past the entry bounds from
// other failures.
Status copy_clone_to(const std::string& clone, const std::string& dest, bool* over_bounds) {
  struct stat root {};
  if (::stat(clone.c_str(), &root) != 0) return tl::unexpected(platform::errno_error("stat " + clone, errno));
  if (::mkdir(dest.c_str(), root.st_mode & 07777) != 0) {
    return tl::unexpected(platform::errno_error("mkdir " + dest, errno));
  }
  platform::UniqueFd dir(::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return tl::unexpected(platform::errno_error("open " + dest, errno));
  return copy_clone(clone, dir.get(), dest, "", over_bounds);
}

// The clone's top-level skill file, "SKILL.md" before "skill.md"; a link
// counts as none, so a clone cannot point the import at a server file.
std::optional<std::string> top_skill_file(const std::string& clone) {
  for (const char* name : {"SKILL.md", "skill.md"}) {
    const std::string path = clone + "/" + name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return path;
  }
  return std::nullopt;
}

Result<std::string> read_regular_file(const std::string& path) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return tl::unexpected(platform::errno_error("open " + path, errno));
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return tl::unexpected(platform::errno_error("read " + path, errno));
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// A work folder below "<storage>/.temp", removed with all it holds on every
// way out.
class WorkFolder {
 public:
  // Makes the folder (with "<storage>/.temp" and its parents).
  static Result<WorkFolder> make(const std::string& storage_path) {
    WorkFolder w(storage_path + "/.temp/" + Uuid::random().to_string());
    std::error_code ec;
    fs::create_directories(w.path_, ec);
    if (ec) return fail(ec.message());
    return w;
  }
  WorkFolder(WorkFolder&& other) noexcept : path_(std::exchange(other.path_, std::string())) {}
  WorkFolder& operator=(WorkFolder&&) = delete;
  WorkFolder(const WorkFolder&) = delete;
  WorkFolder& operator=(const WorkFolder&) = delete;
  ~WorkFolder() {
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  explicit WorkFolder(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// Unpacks `bytes` into the new folder `dest`: the package limits first,
// then every file entry without `root`'s prefix.
Status extract_to(std::string_view bytes, const std::vector<packagefs::ZipEntry>& entries, const std::string& dest,
                  const std::string& root) {
  if (::mkdir(dest.c_str(), 0755) != 0) return tl::unexpected(platform::errno_error("mkdir " + dest, errno));
  if (auto failure = archive::write_entries(bytes, entries, dest, root)) return tl::unexpected(failure->cause);
  return {};
}

std::string map_source_type(std::string_view s) {
  if (s == "platform" || s == "federated") return std::string(s);
  return "personal";
}

// The service's failure as the importer's: the name rule stays Invalid (the
// caller's 400), anything else is a failure here.
tl::unexpected<Error> create_failure(const Error& e) {
  return fail(e.kind() == ErrorKind::Invalid ? ErrorKind::Invalid : ErrorKind::Internal, e.message());
}

}  // namespace

Importer::Importer(const Service& service, ImporterOptions options)
    : service_(service), options_(std::move(options)) {}

Result<model::Skill> Importer::publish(const ContextPtr& ctx, const CreateSkillRequest& req,
                                       const std::string& staged) const {
  auto created = service_.create(ctx, req);
  if (!created) return create_failure(created.error());
  // create() took only a plain component, and no other row holds the name:
  // a folder already there is one no skill owns any more.
  const std::string dest = options_.storage_path + "/" + created->name;
  int rc = ::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, dest.c_str(), RENAME_NOREPLACE);
  if (rc != 0 && (errno == EEXIST || errno == ENOTEMPTY)) {
    std::error_code ec;
    fs::remove_all(dest, ec);
    rc = ::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, dest.c_str(), RENAME_NOREPLACE);
  }
  if (rc == 0) return created;
  // Without its folder the row would be a skill with no files: take it back.
  // The answer is the failed move either way; a row that could not be
  // removed is what remove() reports through its own log.
  if (auto undo = service_.remove(ctx, created->id); !undo) {
    return failed("创建技能目录失败: " + undo.error().message());
  }
  return failed("创建技能目录失败");
}

Result<model::Skill> Importer::upload(const ContextPtr& ctx, const UploadRequest& req) const {
  auto entries = archive::checked_entries(req.bytes);
  if (!entries) return refused("解压文件失败: " + entries.error().message());

  const packagefs::ZipEntry* skill_file = find_skill_file(*entries);
  std::string root;
  if (skill_file != nullptr) {
    auto reader = packagefs::ZipReader::open(req.bytes);
    if (!reader || !reader->open_entry(*skill_file)) return failed("读取 SKILL.md 失败");
    auto content = archive::read(*reader, *skill_file);
    if (!content) return failed("读取 SKILL.md 内容失败");
    if (content->empty()) skill_file = nullptr;
    if (const auto slash = skill_file ? skill_file->name.find('/') : std::string::npos; slash != std::string::npos) {
      root = skill_file->name.substr(0, slash);
    }
  }
  if (skill_file == nullptr) return refused("未找到 SKILL.md 文件");
  if (req.directory_name.empty()) return refused("目录名不能为空");
  if (!stored_asset_name(req.directory_name)) return refused(std::string(kSkillNameRuleText));

  auto work = WorkFolder::make(options_.storage_path);
  if (!work) return failed("创建存储目录失败");
  const std::string staged = work->path() + "/skill";
  if (::mkdir(staged.c_str(), 0755) != 0) return failed("创建技能目录失败");
  if (auto failure = archive::write_entries(req.bytes, *entries, staged, root)) {
    // What the archive holds (an entry leading out, data past its declared
    // size) is the client's fault, as on every other road an archive takes.
    if (is_invalid(failure->cause)) return refused("解压文件失败: " + failure->cause.message());
    return failed(std::string(failure->step));
  }

  const std::string source_type = map_source_type(req.source_type);
  return publish(ctx,
                 {.name = req.directory_name,
                  .description = req.description,
                  .source_type = source_type,
                  .is_public = source_type != "personal"},
                 staged);
}

Result<model::Skill> Importer::import_from_repo(const ContextPtr& ctx, const std::string& repo_url) const {
  if (!is_valid_repo_url(repo_url, options_.repo_hosts)) return refused("仅支持 GitHub 和 Gitee 仓库地址");

  auto work = WorkFolder::make(options_.storage_path);
  if (!work) return failed("创建临时目录失败");
  const std::string clone = work->path() + "/clone";
  // An allowed host must not be able to send the clone elsewhere.
  const market::CloneRun run = market::run_clone(
      ctx, {.url = repo_url, .branch = {}, .base_dir = {}, .timeout = kCloneTimeout, .follow_redirects = false}, clone,
      options_.git_program);
  if (run.failure) {
    const bool git_said = run.started && !run.failure->has_code(kPeerFault);
    return refused("克隆仓库失败: " + (git_said ? run.output : run.failure->message()));
  }

  const auto skill_md = top_skill_file(clone);
  if (!skill_md) return refused("仓库根目录未找到 SKILL.md 文件");
  auto text = read_regular_file(*skill_md);
  if (!text) return failed("读取 skill.md 失败");
  auto [title, description] = parse_skill_md(*text);
  if (!stored_asset_name(title)) return refused(std::string(kSkillNameRuleText));

  const std::string staged = work->path() + "/skill";
  bool over_bounds = false;
  if (auto st = copy_clone_to(clone, staged, &over_bounds); !st) {
    const std::string text = "复制技能目录失败: " + st.error().message();
    return over_bounds ? refused(text) : failed(text);
  }
  return publish(ctx, {.name = title, .description = description, .source_type = "personal", .is_public = true},
                 staged);
}

Result<Json> Importer::list_directory(const ContextPtr& ctx) const {
  return fetch_listing(ctx, options_.directory_base_url);
}

Result<model::Skill> Importer::import_from_directory(const ContextPtr& ctx, const std::string& skill_name) const {
  auto data = download_skill(ctx, options_.directory_base_url, skill_name);
  if (!data) return failed("下载技能失败: " + data.error().message());
  if (!stored_asset_name(data->name)) return refused(std::string(kSkillNameRuleText));

  auto entries = archive::checked_entries(data->zip_content);
  // The archive is the directory host's: one that breaks the archive rules
  // is its fault, not the caller's nor ours.
  if (!entries) return peer_fault("解压技能包失败: " + entries.error().message());
  auto work = WorkFolder::make(options_.storage_path);
  if (!work) return failed("创建存储目录失败");
  const std::string staged = work->path() + "/skill";
  if (auto st = extract_to(data->zip_content, *entries, staged, archive_root(*entries)); !st) {
    const std::string text = "解压技能包失败: " + st.error().message();
    return is_invalid(st.error()) ? peer_fault(text) : failed(text);
  }
  return publish(ctx,
                 {.name = data->name, .description = data->description, .source_type = "federated", .is_public = true},
                 staged);
}

}  // namespace orbana::skill
