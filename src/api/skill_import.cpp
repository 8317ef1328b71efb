// The three skill routes that bring files in: a zip upload, a shallow git
// clone and the outside skills directory. Each creates the row through the
// skill service first and then fills the skill's folder; a failure after
// the row exists keeps the row and whatever was written.

#include "api/skill_import.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <re2/re2.h>

#include "api/api_common.h"
#include "api/settings_handler.h"
#include "api/skill_archive.h"
#include "api/skill_handler.h"
#include "base/ascii.h"
#include "http/client.h"
#include "http/multipart.h"
#include "platform/git_command.h"
#include "platform/pipe.h"
#include "platform/process.h"
#include "service/packagefs/fs_ops.h"
#include "service/skill/asset_name.h"

namespace orbana::api {

namespace skill_import {
namespace {

// The list is one small answer; the longer limit serves both the search and the archive of a
// download, each request on its own, so one import may wait for up to twice that time.
constexpr auto kListTimeout = std::chrono::seconds(10);
constexpr auto kDownloadTimeout = std::chrono::seconds(30);

// Cuts ASCII white space at both ends. All six characters are single bytes below 0x80, so a UTF-8
// character is never split. The result is a copy and may outlive the text that `s` points into.
std::string trim(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// Percent-encodes byte by byte, for a query value or for one path segment. "a b&c" becomes
// "a+b%26c" in a query and "a%20b&c" in a path. "/" is encoded in both modes, so "a/b" gives
// "a%2Fb" and stays one segment.
std::string escape(std::string_view s, bool query) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The loop variable must be unsigned: a byte above 0x7F would otherwise be negative, which
  // isalnum does not accept and which would index kHex out of range.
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
      // High half first, then low half: byte 0xE4 gives 14 and 4, written "%E4".
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// An answer with any HTTP status comes back as a value; only a failed exchange is an error.
// Callers must therefore check `status` themselves. The request carries the caller's context
// beside its own timeout.
Result<http::ClientResponse> get(const ContextPtr& ctx, const std::string& url, std::chrono::milliseconds timeout,
                                 std::size_t max_body = 0) {
  http::ClientRequest req;
  req.url = url;
  req.timeout = timeout;
  req.context = ctx;
  req.max_body_size = max_body;
  return http::fetch(req);
}

// Both directory calls start here, so an unset address fails with a text naming the setting and
// not with a malformed URL.
Status need_base(const std::string& base_url) {
  if (base_url.empty()) return fail(ErrorKind::Unavailable, "未配置技能目录地址 (skill.directory_base_url)");
  return {};
}

}  // namespace

// Takes the title from the first "# " heading and the description from the text below "##
// Description". "# Lint\n## Description\nChecks Go.\n## Use" gives {"Lint", "Checks Go."}. A part
// that is not found stays empty; the function has no error result.
std::pair<std::string, std::string> parse_skill_md(std::string_view text) {
  // (?m) lets ^ and $ match at every line. White space must follow the single "#", so "##
  // Description" is not taken for a title.
  static const RE2 kTitle(R"((?m)^#\s+(.+)$)");
  // (?s) lets the lazy group run over several lines until the next "\n##", which a "###" heading
  // also matches. There is no (?m) here, so $ means the end of the text and not of the first line.
  static const RE2 kDescription(R"((?s)##\s*Description\s*\n+(.+?)(?:\n##|$))");
  const re2::StringPiece input(text.data(), text.size());
  re2::StringPiece title, description;
  std::pair<std::string, std::string> out;
  // The match points into `text`; trim makes the copy that is returned.
  if (RE2::PartialMatch(input, kTitle, &title)) out.first = trim(std::string_view(title.data(), title.size()));
  if (RE2::PartialMatch(input, kDescription, &description)) {
    out.second = trim(std::string_view(description.data(), description.size()));
  }
  return out;
}

bool is_valid_repo_url(std::string_view url, const std::vector<std::string>& hosts) {
  for (const auto& host : hosts) {
    if (host.empty()) continue;
    if (url.starts_with("https://" + host + "/") || url.starts_with("git@" + host + ":")) return true;
  }
  return false;
}

std::string query_escape(std::string_view s) { return escape(s, true); }
std::string path_escape(std::string_view s) { return escape(s, false); }

// Returns the directory's "data" array as it stands. Its items are not looked into, so the caller
// passes them on unchecked.
Result<Json> list_federated_skills(const ContextPtr& ctx, const std::string& base_url) {
  if (auto st = need_base(base_url); !st) return tl::unexpected(st.error());
  auto resp = get(ctx, base_url + "/api/v1/skills", kListTimeout);
  if (!resp) return tl::unexpected(resp.error());
  if (resp->status != 200) return fail(ErrorKind::Unavailable, "HTTP " + std::to_string(resp->status));
  auto doc = parse_json(resp->body);
  if (!doc) return tl::unexpected(doc.error());
  if (!doc->is_object()) return fail(ErrorKind::Invalid, "json: cannot unmarshal " + std::string(doc->type_name()) +
                                                             " into Go value of type struct");
  auto data = doc->find("data");
  // An absent or null "data" is no error: the result is a null Json, which the import route then
  // answers as "skills": null.
  if (data == doc->end() || data->is_null()) return Json();
  if (!data->is_array()) return fail(ErrorKind::Invalid, "json: cannot unmarshal " + std::string(data->type_name()) +
                                                             " into field \"data\" of type array");
  return *data;
}

// Makes two requests: a search that yields the skill's id, name and description, then the download
// of the archive under that id. Nothing is stored here, so a failure in either leaves the
// catalogue untouched.
Result<FederatedSkillData> download_federated_skill(const ContextPtr& ctx, const std::string& base_url,
                                                    const std::string& skill_name) {
  if (auto st = need_base(base_url); !st) return tl::unexpected(st.error());
  auto search = get(ctx, base_url + "/api/v1/skills?search=" + query_escape(skill_name), kDownloadTimeout);
  if (!search) return tl::unexpected(search.error());
  if (search->status != 200) {
    return fail(ErrorKind::Unavailable, "获取技能元数据失败: HTTP " + std::to_string(search->status));
  }
  auto doc = parse_json(search->body);
  if (!doc) return tl::unexpected(doc.error());
  // Stays null for a document that is no object or whose "data" is no array; both then end as "not
  // found", together with an empty array.
  const Json* data = nullptr;
  if (doc->is_object()) {
    auto it = doc->find("data");
    if (it != doc->end() && it->is_array()) data = &*it;
  }
  if (data == nullptr || data->empty()) return fail(ErrorKind::NotFound, "未找到技能: " + skill_name);
  // The first hit counts. The skill is later created under the name in this item, not under the
  // name that was searched for.
  const Json& first = data->front();
  // Reads a text field of the hit; a missing key, a value that is no string, or a hit that is no
  // object gives "".
  const auto text = [&](const char* key) {
    if (!first.is_object()) return std::string();
    auto it = first.find(key);
    return it != first.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  FederatedSkillData out{.name = text("name"), .description = text("description")};
  // The id comes from the outside directory, so it is escaped to stay one path segment. This is
  // the one request that sets a limit on the body.
  auto archive = get(ctx, base_url + "/api/v1/skills/" + path_escape(text("id")) + "/download", kDownloadTimeout,
                     kMaxDirectoryArchive);
  if (!archive) return tl::unexpected(archive.error());
  if (archive->status != 200) {
    return fail(ErrorKind::Unavailable, "下载技能包失败: HTTP " + std::to_string(archive->status));
  }
  out.zip_content = std::move(archive->body);
  return out;
}

// Unpacks a directory archive into `dest`, without the archive's common top folder. The caller
// must have checked the last part of `dest` as a folder name.
Status extract_zip_to_directory(std::string_view bytes, const std::string& dest) {
  // The entries are checked before the folder is made, so a refused archive creates nothing.
  auto entries = archive::checked_entries(bytes);
  if (!entries) return tl::unexpected(entries.error());
  // The root is the first part of the first file that lies in a folder: "pkg/SKILL.md" gives
  // "pkg". If no file has a "/", it stays empty. The upload route instead takes its root from the
  // skill file's path.
  std::string root;
  for (const auto& e : *entries) {
    if (e.is_folder()) continue;
    if (const auto slash = e.name.find('/'); slash != std::string::npos) {
      root = e.name.substr(0, slash);
      break;
    }
  }
  std::error_code ec;
  std::filesystem::create_directories(dest, ec);
  if (ec) return fail("mkdir " + dest + ": " + ec.message());
  if (auto failure = archive::write_entries(bytes, *entries, dest, root)) return tl::unexpected(failure->cause);
  return {};
}

}  // namespace skill_import

namespace {

// Whole MiB, rounded down: 5,242,880 gives "5MB", and so does 5,767,168 (5.5 MiB).
std::string size_text(std::int64_t limit) {
  return "文件大小超过限制，最大允许 " + std::to_string(limit / (1 << 20)) + "MB";
}

// An unknown or empty type becomes "personal", the one type that upload keeps private; a mistyped
// value therefore never publishes a skill.
std::string map_source_type(std::string_view s) {
  if (s == "platform" || s == "federated") return std::string(s);
  return "personal";
}

// Makes the skills folder with its parents; false when that fails.
bool make_skills_folder(const std::string& storage_path) {
  std::error_code ec;
  std::filesystem::create_directories(storage_path, ec);
  // A folder that already exists sets no error, so repeated calls succeed.
  return !ec;
}

// The entry that is the archive's skill file: the first file whose name's
// last part is "skill.md" in any letter case.
const packagefs::ZipEntry* find_skill_file(const std::vector<packagefs::ZipEntry>& entries) {
  // The result points into `entries`, which must stay alive and unchanged while it is used.
  for (const auto& e : entries) {
    if (!e.is_folder() && ascii_lower(archive::base_name(e.name)) == "skill.md") return &e;
  }
  return nullptr;
}

// Copies the clone below `dest_fd`: folders and regular files with their
// permission bits, in lexical order. Paths inside the clone that hold ".git"
// are skipped with everything below them; links and special files are never
// followed or copied.
Status copy_clone(const std::string& src, int dest_fd, const std::string& shown, const std::string& rel) {
  auto entries = packagefs::detail::list_dir(src);
  if (!entries) return tl::unexpected(entries.error());
  for (const auto& e : *entries) {
    const std::string inner = rel.empty() ? e.name : rel + "/" + e.name;
    // Tests the path relative to the clone, so a ".git" in the storage path above it skips
    // nothing. It is a plain substring search: ".gitignore" and ".github/x" are left out too.
    if (inner.find(".git") != std::string::npos) continue;
    const std::string from = src + "/" + e.name;
    const std::string to = shown + "/" + e.name;
    // The process umask still applies to this mode when the folder or file is created.
    const mode_t mode = e.st.st_mode & 07777;
    if (S_ISDIR(e.st.st_mode)) {
      // An existing folder is accepted and merged into.
      if (::mkdirat(dest_fd, e.name.c_str(), mode) != 0 && errno != EEXIST) {
        return tl::unexpected(platform::errno_error("mkdir " + to, errno));
      }
      // Each level is opened relative to its parent's descriptor and without following a link, so
      // a link standing where the folder should be fails the copy and does not redirect it. One
      // descriptor stays open per level of depth until the recursion returns.
      platform::UniqueFd child(::openat(dest_fd, e.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!child) return tl::unexpected(platform::errno_error("open " + to, errno));
      if (auto st = copy_clone(from, child.get(), to, inner); !st) return st;
    } else if (S_ISREG(e.st.st_mode)) {
      platform::UniqueFd in(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
      if (!in) return tl::unexpected(platform::errno_error("open " + from, errno));
      // An existing file is emptied and rewritten; `mode` takes effect only for a new one. A link
      // at this name fails the open.
      platform::UniqueFd out(
          ::openat(dest_fd, e.name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode));
      if (!out) return tl::unexpected(platform::errno_error("open " + to, errno));
      char buf[64 * 1024];
      for (;;) {
        const ssize_t n = ::read(in.get(), buf, sizeof buf);
        // A signal may interrupt the read before any byte arrives; that is retried and not
        // reported as a failure.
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

// Copies the clone into the folder `name` below the storage path, which must exist already. A
// failure midway leaves what was copied so far.
Status copy_clone_to_skill(const std::string& clone, const std::string& storage_path, const std::string& name) {
  // This has to come before the path is joined: a name such as ".." would otherwise lead out of
  // the storage path.
  if (!skill::is_plain_component(name)) return fail(ErrorKind::Invalid, "技能名称不能用作目录名: " + name);
  struct stat root {};
  if (::stat(clone.c_str(), &root) != 0) return tl::unexpected(platform::errno_error("stat " + clone, errno));
  const std::string dest = storage_path + "/" + name;
  // The skill folder takes the permission bits of the clone's root. If the folder exists, its own
  // bits stay and the files are merged into it.
  if (::mkdir(dest.c_str(), root.st_mode & 07777) != 0 && errno != EEXIST) {
    return tl::unexpected(platform::errno_error("mkdir " + dest, errno));
  }
  // The copy works from this descriptor. O_NOFOLLOW makes a link at the skill's own path an error.
  platform::UniqueFd dir(::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return tl::unexpected(platform::errno_error("open " + dest, errno));
  return copy_clone(clone, dir.get(), dest, "");
}

// The clone's top-level skill file, "SKILL.md" before "skill.md"; a link
// counts as none, so a clone cannot point the import at a server file.
std::optional<std::string> top_skill_file(const std::string& clone) {
  for (const char* name : {"SKILL.md", "skill.md"}) {
    const std::string path = clone + "/" + name;
    struct stat st {};
    // lstat describes a link itself where stat would describe its target; with stat, a link to a
    // regular file would pass.
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return path;
  }
  return std::nullopt;
}

// Reads the whole file into memory. It refuses a link as the last part of the path but does not
// check the file type; the caller has done that through top_skill_file.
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

// Removes the clone folder on every way out.
class CloneFolder {
 public:
  explicit CloneFolder(std::string path) : path_(std::move(path)) {}
  ~CloneFolder() {
    // The overload with an error code is needed: an exception leaving a destructor would end the
    // process. A failed removal is thus silent.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  // A copy would remove the folder when it goes, while the original still uses it.
  CloneFolder(const CloneFolder&) = delete;
  CloneFolder& operator=(const CloneFolder&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

struct RepoImportRequest {
  std::string repo_url;
};
// repoUrl is required, so a body without it fails in bind and the handler need not test for an
// empty address.
const http::Binding<RepoImportRequest> kRepoBinding{
    "ImportFromRepoRequest", {{"RepoURL", "repoUrl", &RepoImportRequest::repo_url, http::kRequired}}};

struct FederatedImportRequest {
  std::string registry_id;
  std::string skill_name;
};
// Only registryId is required. A body without skillName is valid and asks for the list of skills.
const http::Binding<FederatedImportRequest> kFederatedBinding{
    "ImportFromFederatedRequest",
    {
        {"RegistryID", "registryId", &FederatedImportRequest::registry_id, http::kRequired},
        {"SkillName", "skillName", &FederatedImportRequest::skill_name},
    }};

constexpr auto kCloneTimeout = std::chrono::seconds(60);

}  // namespace

// Works in two halves. Up to the call to create, the form, the size, the extension, the archive
// and its skill file are checked and nothing is written. After it the row exists, and the folder
// is made and filled.
void SkillHandler::upload(http::RequestContext& ctx) {
  const auto& req = ctx.request();
  const std::string declared = req.headers.get("Content-Length");
  if (!declared.empty()) {
    // Refuses a declared size early, before the form is parsed. A number too large for long long
    // becomes the largest one and is refused as well; a value with other characters after the
    // digits is left to the later checks.
    char* end = nullptr;
    const long long n = std::strtoll(declared.c_str(), &end, 10);
    if (end != nullptr && *end == '\0' && n > upload_max_) return reply_error(ctx, 400, size_text(upload_max_));
  }
  // The form may take 1 MiB more than the file, for its other parts: a limit of 5 MiB gives a
  // budget of 6 MiB.
  auto form = http::parse_multipart(req, {.max_total_size = static_cast<std::size_t>(upload_max_) + (1u << 20)});
  const http::MultipartForm empty;
  // A form that could not be parsed is read as an empty one, so it ends at the missing file below,
  // where the reason is told apart.
  const http::MultipartForm& f = form ? *form : empty;
  const std::string source_type = map_source_type(f.value("source_type").value_or(""));
  const std::string directory_name(f.value("directory_name").value_or(""));
  const std::string description(f.value("description").value_or(""));

  const http::MultipartFile* file = f.file("file");
  if (file == nullptr) {
    // A form over the reader's budget lost its parts to the limit, not to
    // the client.
    if (!form && form.error().message() == "multipart: message too large") {
      return reply_error(ctx, 400, size_text(upload_max_));
    }
    return reply_error(ctx, 400, "请选择要上传的文件");
  }
  // Still needed after the form's budget, whose extra 1 MiB a file alone could use up.
  if (static_cast<std::int64_t>(file->data.size()) > upload_max_) return reply_error(ctx, 400, size_text(upload_max_));
  if (upload_extension(file->filename) != ".zip") return reply_error(ctx, 400, "只支持 .zip 格式的文件");

  const std::string& bytes = file->data;
  // Checks the entries before the row is created, so an archive refused here leaves no trace.
  auto entries = archive::checked_entries(bytes);
  if (!entries) return reply_error(ctx, 400, "解压文件失败: " + entries.error().message());

  const packagefs::ZipEntry* skill_file = find_skill_file(*entries);
  std::string root;
  if (skill_file != nullptr) {
    auto reader = packagefs::ZipReader::open(bytes);
    if (!reader || !reader->open_entry(*skill_file)) return reply_error(ctx, 500, "读取 SKILL.md 失败");
    auto content = archive::read(*reader, *skill_file);
    if (!content) return reply_error(ctx, 500, "读取 SKILL.md 内容失败");
    // An empty skill file counts as none. Setting the pointer to null also skips the search for a
    // root and leads to the 400 below.
    if (content->empty()) skill_file = nullptr;
    if (const auto slash = skill_file ? skill_file->name.find('/') : std::string::npos; slash != std::string::npos) {
      // The first part of the path, however deep the file lies: "pkg/sub/skill.md" gives "pkg".
      // For a skill file at the top, root stays empty and nothing is stripped.
      root = skill_file->name.substr(0, slash);
    }
  }
  if (skill_file == nullptr) return reply_error(ctx, 400, "未找到 SKILL.md 文件");
  if (directory_name.empty()) return reply_error(ctx, 400, "目录名不能为空");

  // The row comes before the folder, so a refused or taken name writes no files. Every type but
  // "personal" is made public.
  auto created = service_.create(ctx.context(), {.name = directory_name,
                                                .description = description,
                                                .source_type = source_type,
                                                .is_public = source_type != "personal"});
  if (!created) return reply_service_error(ctx, created.error());
  if (!make_skills_folder(storage_path_)) return reply_error(ctx, 500, "创建存储目录失败");
  // Tests the name as the service returned it, since that one becomes part of the path.
  if (!skill::is_plain_component(created->name)) return reply_error(ctx, 500, "创建技能目录失败");
  const std::string dest = storage_path_ + "/" + created->name;
  if (::mkdir(dest.c_str(), 0755) != 0 && errno != EEXIST) return reply_error(ctx, 500, "创建技能目录失败");
  if (auto failure = archive::write_entries(bytes, *entries, dest, root)) {
    return reply_error(ctx, 500, failure->step);
  }
  reply_created(ctx, model::to_json(*created));
}

// Clones into a temporary folder, reads the title and description from the skill file there,
// creates the row and then copies the clone into the skill's folder. Failures before the row
// exists leave only the temporary folder, which its guard removes.
void SkillHandler::import_from_repo(http::RequestContext& ctx) {
  auto body = kRepoBinding.bind(ctx.request().body);
  if (!body) return reply_error(ctx, 400, "请输入仓库地址");
  // Must come before the clone: it decides which hosts git is sent to.
  if (!skill_import::is_valid_repo_url(body->repo_url, import_.repo_hosts)) {
    return reply_error(ctx, 400, "仅支持 GitHub 和 Gitee 仓库地址");
  }

  // A random name gives each request its own folder, so imports running in parallel do not meet.
  const std::string clone_path = storage_path_ + "/.temp/" + Uuid::random().to_string();
  std::error_code ec;
  std::filesystem::create_directories(clone_path, ec);
  if (ec) return reply_error(ctx, 500, "创建临时目录失败");
  // Must stay in scope until the copy below is done, as its end deletes the source of that copy.
  const CloneFolder clone(clone_path);

  // git writes its complaints to stderr; joined to stdout they end up in run->out, which the 400
  // below hands to the client.
  platform::ProcessSpec git_clone{
      .program = import_.git_program,
      .args = platform::git_shallow_clone_args(body->repo_url, clone.path()),
      .env = platform::git_environment(),
      .stderr_to_stdout = true,
  };
  auto run = platform::run_capture(git_clone, ctx.context(), kCloneTimeout);
  if (!run) return reply_error(ctx, 400, "克隆仓库失败: " + run.error().message());
  // Here git did start. An interrupted run counts as failed whatever its status says, since the
  // clone may be incomplete.
  if (run->interrupted || !run->status.success()) return reply_error(ctx, 400, "克隆仓库失败: " + run->out);

  const auto skill_md = top_skill_file(clone.path());
  if (!skill_md) return reply_error(ctx, 400, "仓库根目录未找到 SKILL.md 文件");
  auto text = read_regular_file(*skill_md);
  if (!text) return reply_error(ctx, 500, "读取 skill.md 失败");
  // A file without a top heading gives an empty title, which goes to the service as the name.
  auto [title, description] = skill_import::parse_skill_md(*text);

  auto created = service_.create(ctx.context(), {.name = title,
                                                .description = description,
                                                .source_type = "personal",
                                                .is_public = true});
  if (!created) return reply_service_error(ctx, created.error());
  if (!make_skills_folder(storage_path_)) return reply_error(ctx, 500, "创建存储目录失败");
  if (auto st = copy_clone_to_skill(clone.path(), storage_path_, created->name); !st) {
    return reply_error(ctx, 500, "复制技能目录失败: " + st.error().message());
  }
  reply_created(ctx, model::to_json(*created));
}

// Serves two requests through one route: without a skillName it lists what the directory offers,
// with one it downloads and stores that skill.
void SkillHandler::import_from_federated(http::RequestContext& ctx) {
  auto body = kFederatedBinding.bind(ctx.request().body);
  if (!body) return reply_error(ctx, 400, "请选择联邦源");

  if (body->skill_name.empty()) {
    auto skills = skill_import::list_federated_skills(ctx.context(), import_.directory_base_url);
    if (!skills) return reply_error(ctx, 500, "获取联邦技能列表失败: " + skills.error().message());
    Json out = Json::object();
    out["skills"] = std::move(*skills);
    return reply_ok(ctx, out);
  }

  // The archive is fully in memory before the row is created, so an unreachable directory or a
  // failed download leaves no row.
  auto data = skill_import::download_federated_skill(ctx.context(), import_.directory_base_url, body->skill_name);
  if (!data) return reply_error(ctx, 500, "下载技能失败: " + data.error().message());
  auto created = service_.create(ctx.context(), {.name = data->name,
                                                .description = data->description,
                                                .source_type = "federated",
                                                .is_public = true});
  if (!created) return reply_service_error(ctx, created.error());
  if (!make_skills_folder(storage_path_)) return reply_error(ctx, 500, "创建存储目录失败");
  // The name comes from the outside directory, so it is tested before it is joined to the storage
  // path. A name that fails becomes an ordinary error status and is answered like a failed
  // unpacking.
  Status st = skill::is_plain_component(created->name)
                  ? skill_import::extract_zip_to_directory(data->zip_content, storage_path_ + "/" + created->name)
                  : Status(fail(ErrorKind::Invalid, "技能名称不能用作目录名: " + created->name));
  if (!st) return reply_error(ctx, 500, "解压技能包失败: " + st.error().message());
  reply_created(ctx, model::to_json(*created));
}

}  // namespace orbana::api
