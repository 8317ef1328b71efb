/*
 * Creates, updates and reads project records through the repositories, and answers questions about
 * the machine's folders and files. Filesystem calls go through small helpers that return an errno
 * value or a Result, and each method turns these into its own error kind and text. Containment is
 * decided in two steps, first on the cleaned path text and then on the link-free paths from
 * realpath, so both must pass before a project folder is listed or a file's content is read.
 * Methods that answer with a response struct instead of a Result put failures into its error
 * field. The to_json overloads give the responses their wire form.
 */
#include "service/project/service.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unordered_set>
#include <utility>

#include "base/ascii.h"
#include "base/time.h"
#include "model/enums.h"
#include "platform/paths.h"
#include "platform/pipe.h"

namespace orbana::project {

namespace path = platform::native;

namespace {

// The separator alone decides the platform rules here: a backslash means paths start with a drive
// or share, anything else means a single root.
constexpr bool kDriveNames = path::kSeparator == '\\';
// The separator as a string, because the code below concatenates it and passes it to starts_with
// and ends_with.
const std::string kSep(1, path::kSeparator);

// Entries are lower case with the leading dot, so a caller must lower-case an extension before
// looking it up. The set is built on the first call and shared afterwards; its views point at
// string literals, which live as long as the program.
const std::unordered_set<std::string_view>& binary_extensions() {
  static const std::unordered_set<std::string_view> exts = {
      ".exe", ".dll", ".so",  ".dylib", ".bin", ".dat",  ".png",    ".jpg",  ".jpeg", ".gif", ".bmp",
      ".ico", ".svg", ".webp", ".pdf",  ".zip", ".tar",  ".gz",     ".rar",  ".7z",   ".mp3", ".mp4",
      ".avi", ".mov", ".wav", ".flv",   ".mkv", ".woff", ".woff2",  ".ttf",  ".otf",  ".eot", ".class",
      ".jar", ".war", ".pyc", ".pyd",   ".node", ".db",  ".sqlite", ".sqlite3"};
  return exts;
}

// A path below a file does not exist either, although POSIX says "not a
// directory" rather than "no such file".
bool missing(int err) { return err == ENOENT || err == ENOTDIR; }

// "<op> <path>: <reason>", the way the system's own tools word it.
Error os_error(std::string_view op, std::string_view p, int err) {
  // ENOENT and ENOTDIR become NotFound, which list_files later tests with is_not_found; every
  // other errno, EINVAL for a NUL byte included, becomes Internal.
  return Error(missing(err) ? ErrorKind::NotFound : ErrorKind::Internal,
               std::string(op) + " " + std::string(p) + ": " + std::strerror(err));
}

// The system would read a path with a NUL byte only up to the NUL, which
// names another file: such a path is an invalid argument.
bool has_nul(std::string_view p) { return p.find('\0') != std::string_view::npos; }

// Rooted and, under drive names, on a drive (C:\x) or a network share
// (\\host\share).
bool is_absolute(std::string_view p) {
  if (p.empty()) return false;
  const std::string_view drive = path::volume(p);
  // With a drive, a separator must follow it: "C:\x" passes, while "C:x" and a bare "C:" do not,
  // since both depend on the drive's current folder.
  if (!drive.empty()) return p.size() > drive.size() && path::is_separator(p[drive.size()]);
  // No drive was found, so only a double separator, as in "\\host\share", counts. A single one, as
  // in "\x", still depends on the current drive.
  if (kDriveNames) return p.size() > 1 && path::is_separator(p[0]) && path::is_separator(p[1]);
  return path::is_separator(p[0]);
}

// stat(2) that follows links; errno on failure.
int stat_path(const std::string& p, struct stat& st) {
  // The errno value itself is returned, with 0 for success, so callers can hand it straight to
  // missing() or os_error() without reading the global errno, which a later call could change.
  if (has_nul(p)) return EINVAL;
  return ::stat(p.c_str(), &st) == 0 ? 0 : errno;
}

// Only the seconds of the modification time are used; the nanoseconds are dropped.
std::string mod_time(const struct stat& st) {
  return format_rfc3339(std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec));
}

// The link-free absolute form of an existing path; errno on failure.
Result<std::string> real_path(const std::string& p) {
  if (has_nul(p)) return tl::unexpected(os_error("realpath", p, EINVAL));
  // With a null buffer realpath allocates the result with malloc, so it has to be released with
  // free, not delete.
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(p.c_str(), nullptr), &std::free);
  if (!real) return tl::unexpected(os_error("realpath", p, errno));
  return std::string(real.get());
}

// Whether `p` lies at or below `root`; both link-free and absolute.
bool inside(std::string_view p, std::string_view root) {
  // The root folder ends in the separator itself, so the test below would fail for it: "/etc"
  // without "/" leaves "etc", which starts with no separator.
  if (root == kSep) return true;
  // What follows the root must begin with a separator. For root "/srv/proj", the path
  // "/srv/proj/a" leaves "/a" and is inside, while "/srv/proj2" leaves "2" and is not.
  return p == root || (p.starts_with(root) && p.substr(root.size()).starts_with(kSep));
}

// Closes the folder on every way out of read_names; unique_ptr does not call it for a null
// pointer, so a failed opendir needs no special case.
struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// The names in a folder, "." and ".." left out; errno on failure.
int read_names(const std::string& dir, std::vector<std::string>& names) {
  if (has_nul(dir)) return EINVAL;
  std::unique_ptr<DIR, DirCloser> d(::opendir(dir.c_str()));
  if (!d) return errno;
  // readdir returns null both at the end and on failure, and only errno tells them apart. It is
  // cleared first so that a plain end of the folder returns 0 below.
  errno = 0;
  while (const dirent* e = ::readdir(d.get())) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  // After a failure midway, names keeps what was read so far; callers must look at the result
  // before using it.
  return errno;
}

// Where a project's runs start: named from the root, and a folder that is
// there.
Status check_project_folder(std::string_view p) {
  if (!is_absolute(p)) return fail(ErrorKind::Invalid, std::string(kErrPathNotAbsolute));
  struct stat st {};
  if (int err = stat_path(std::string(p), st); err != 0) {
    // A missing folder is an Invalid argument here, not the NotFound that os_error would give. The
    // stat follows links, so a link to a folder is accepted.
    if (missing(err)) return fail(ErrorKind::Invalid, std::string(kErrFolderMissing));
    return tl::unexpected(os_error("stat", p, err));
  }
  if (!S_ISDIR(st.st_mode)) return fail(ErrorKind::Invalid, std::string(kErrNotAFolder));
  return {};
}

// Copies one key of the body into out when it holds a value. An absent or null key leaves out
// untouched, which is how an update tells "not sent" from a new value, an empty string included.
template <class T>
Status read_optional(const Json& body, std::string_view key, std::optional<T>& out) {
  auto f = read_field<T>(body, key);
  if (!f) return tl::unexpected(f.error());
  if (f->has_value()) out = std::move(f->value);
  return {};
}

}  // namespace

// ---- records -----------------------------------------------------------------

Result<UpdateProjectRequest> parse_update_project_request(const Json& body) {
  UpdateProjectRequest req;
  std::optional<std::string> template_id;
  // All eight fields are read before the loop starts, because the braced list is evaluated first.
  // If several have the wrong type, the error returned is that of the first in this order.
  for (Status s : {read_optional(body, "name", req.name), read_optional(body, "description", req.description),
                   read_optional(body, "type", req.type), read_optional(body, "mode", req.mode),
                   read_optional(body, "status", req.status), read_optional(body, "localPath", req.local_path),
                   read_optional(body, "repositoryUrl", req.repository_url),
                   read_optional(body, "workflowTemplateId", template_id)}) {
    if (!s) return tl::unexpected(s.error());
  }
  // The template id is read as text first and parsed here, so a malformed id gets its own message
  // naming the key.
  if (template_id) {
    auto id = Uuid::parse(*template_id);
    if (!id) return fail(ErrorKind::Invalid, "invalid workflowTemplateId: " + id.error().message());
    req.workflow_template_id = *id;
  }
  return req;
}

Json to_json(const FileInfo& f) {
  Json j = Json::object();
  j["name"] = f.name;
  j["path"] = f.path;
  j["isDir"] = f.is_dir;
  j["size"] = f.size;
  j["modTime"] = f.mod_time;
  return j;
}

namespace {
// An empty list gives [], never null; a caller that wants null for "no files" has to decide that
// itself, as the list-files answer does.
Json files_json(const std::vector<FileInfo>& files) {
  Json arr = Json::array();
  for (const auto& f : files) arr.push_back(to_json(f));
  return arr;
}
}  // namespace

Json to_json(const ListFilesResponse& r) {
  Json j = Json::object();
  j["path"] = r.path;
  j["files"] = r.files ? files_json(*r.files) : Json();
  j["hasMore"] = r.has_more;
  return j;
}

Json to_json(const BrowsePathResponse& r) {
  Json j = Json::object();
  j["currentPath"] = r.current_path;
  j["parentPath"] = r.parent_path;
  j["entries"] = files_json(r.entries);
  if (!r.drives.empty()) j["drives"] = to_json_array(r.drives);
  j["isValid"] = r.is_valid;
  if (!r.error.empty()) j["error"] = r.error;
  return j;
}

Json to_json(const ValidatePathResponse& r) {
  Json j = Json::object();
  j["isValid"] = r.is_valid;
  j["exists"] = r.exists;
  j["isDir"] = r.is_dir;
  j["writable"] = r.writable;
  if (!r.error.empty()) j["error"] = r.error;
  j["canCreate"] = r.can_create;
  return j;
}

Json to_json(const FileContentResponse& r) {
  Json j = Json::object();
  j["content"] = r.content;
  j["size"] = r.size;
  j["truncated"] = r.truncated;
  j["path"] = r.path;
  j["isBinary"] = r.is_binary;
  return j;
}

// The folder flag is compared first and the name only between two of a kind. Names compare by
// byte, so upper case sorts before lower case: folder "z" and files "a" and "B" come out as z, B,
// a.
void sort_files(std::vector<FileInfo>& files) {
  std::sort(files.begin(), files.end(), [](const FileInfo& a, const FileInfo& b) {
    if (a.is_dir != b.is_dir) return a.is_dir;
    return a.name < b.name;
  });
}

// Judges by the name alone and never opens the file: "PHOTO.PNG" becomes ".png" and is binary,
// while a name without an extension, such as "Makefile", counts as text whatever it holds.
bool is_binary_file(std::string_view p) {
  const std::string ext = ascii_lower(path::ext(p));
  if (ext.empty()) return false;
  return binary_extensions().contains(ext);
}

// ---- projects ----------------------------------------------------------------

Result<model::Project> Service::create(const ContextPtr& ctx, const CreateProjectRequest& req) const {
  // The folder check runs before anything is built or stored, so a refused path leaves no project
  // behind.
  if (auto s = check_project_folder(req.local_path); !s) return tl::unexpected(s.error());
  model::Project p;
  // repository_url wins whenever it is present, even as an empty string; existing_repo_url is used
  // only when the first is absent.
  if (req.repository_url) {
    p.repository_url = req.repository_url;
  } else if (!req.existing_repo_url.empty()) {
    p.repository_url = req.existing_repo_url;
  }
  p.id = Uuid::random();
  p.name = req.name;
  p.description = req.description;
  p.type = req.type.empty() ? std::string(model::project_type::kService) : req.type;
  p.mode = req.mode.empty() ? std::string(model::project_mode::kNew) : req.mode;
  // A new project starts as a draft whatever the request holds, while an empty type or mode falls
  // back to its default.
  p.status = std::string(model::project_status::kDraft);
  p.local_path = req.local_path;
  p.workflow_template_id = req.workflow_template_id;
  if (auto r = repo_.create(ctx, p); !r) return tl::unexpected(r.error());
  return p;
}

// Loads the stored project, checks the request against it, lays the present fields over it and
// writes it back whole. Every check comes before the write, so a refused request changes nothing.
Result<model::Project> Service::update(const ContextPtr& ctx, const Uuid& id, const UpdateProjectRequest& req) const {
  auto found = repo_.find_by_id(ctx, id);
  if (!found) return tl::unexpected(found.error());
  // An absent id and the nil id both skip the lookup, since neither names a template.
  if (req.workflow_template_id && !req.workflow_template_id->is_nil()) {
    if (!workflow_repo_.find_by_id(ctx, *req.workflow_template_id)) {
      return fail(ErrorKind::NotFound, "指定的工作流模板不存在");
    }
  }
  // Only a changed path is checked, so a project whose folder has since disappeared can still be
  // renamed or given another status.
  if (req.local_path && *req.local_path != found->local_path) {
    if (auto s = check_project_folder(*req.local_path); !s) return tl::unexpected(s.error());
  }
  model::Project p = std::move(*found);
  if (req.name) p.name = *req.name;
  if (req.description) p.description = *req.description;
  if (req.type) p.type = *req.type;
  if (req.mode) p.mode = *req.mode;
  if (req.status) p.status = *req.status;
  if (req.local_path) p.local_path = *req.local_path;
  if (req.repository_url) p.repository_url = *req.repository_url;
  // The comparison has to come before the assignment below, or it would never see a difference. An
  // absent id counts as a value too: a request holding only a name clears an existing binding, and
  // that is a change.
  const bool new_team = p.workflow_template_id != req.workflow_template_id;
  p.workflow_template_id = req.workflow_template_id;
  if (auto r = repo_.update(ctx, p); !r) return tl::unexpected(r.error());
  // Told only after the update succeeded, so listeners never hear of a team that was not stored.
  if (new_team && routing_ != nullptr) routing_->changed();
  return p;
}

Result<std::vector<model::Project>> Service::list(const ContextPtr& ctx) const { return repo_.find_all(ctx, 100, 0); }

// Uses the same limit as list, so a client paging through the ids covers as many projects as list
// returns.
Result<std::vector<Uuid>> Service::list_ids(const ContextPtr& ctx) const { return repo_.newest_ids(ctx, 100); }

Result<std::vector<model::Project>> Service::find_by_ids(const ContextPtr& ctx, std::span<const Uuid> ids) const {
  return repo_.find_by_ids(ctx, ids);
}

Result<model::Project> Service::get_by_id(const ContextPtr& ctx, const Uuid& id) const {
  return repo_.find_by_id(ctx, id);
}

// ---- files -------------------------------------------------------------------

Result<ListFilesResponse> Service::list_files(const ContextPtr& ctx, const Uuid& id, std::string_view sub_path) const {
  auto project = repo_.find_by_id(ctx, id);
  if (!project) return tl::unexpected(project.error());
  const std::string& base = project->local_path;
  if (base.empty()) return fail(ErrorKind::Invalid, "项目未设置本地路径");

  // Rooted, so no ".." can climb above it.
  const std::string sub = path::clean(kSep + std::string(sub_path));
  const std::string clean_base = path::clean(base);
  // A sub path of "../../etc" has been cleaned to "/etc" by now, so the join names etc below the
  // project folder, not the one at the root of the machine.
  const std::string full = path::join(base, sub);
  if (!full.starts_with(clean_base)) return fail(ErrorKind::Invalid, "无效的路径");

  // Text alone cannot see links: a link inside the project may point
  // anywhere on the machine, so the resolved folder must stay inside too.
  auto real_base = real_path(clean_base);
  auto real_full = real_path(full);
  // The base is looked at first, so its error is the one reported when both paths fail to resolve.
  for (const auto* r : {&real_base, &real_full}) {
    if (!*r) {
      if (is_not_found(r->error())) return fail(ErrorKind::NotFound, "路径不存在");
      return tl::unexpected(r->error());
    }
  }
  if (!inside(*real_full, *real_base)) return fail(ErrorKind::Invalid, "无效的路径（symlink指向外部目录）");

  std::vector<std::string> names;
  if (int err = read_names(*real_full, names); err != 0) {
    if (missing(err)) return fail(ErrorKind::NotFound, "路径不存在");
    return tl::unexpected(os_error("open", full, err));
  }
  std::vector<FileInfo> files;
  for (auto& name : names) {
    // Hidden entries are left out of the listing, but a sub path that names a hidden folder can
    // still be listed.
    if (name.starts_with('.')) continue;
    struct stat st {};
    // lstat describes a link itself, so a link to a folder is listed as no folder, with the link's
    // own size. An entry removed since the names were read is skipped rather than failing the
    // whole listing.
    if (::lstat((*real_full + "/" + name).c_str(), &st) != 0) continue;
    FileInfo f;
    // Entries of the top folder carry the bare name, "a.c", and deeper ones the rooted sub path,
    // "/src/a.c". This must run before the next line, which moves the name away.
    f.path = sub == kSep ? name : path::join(sub, name);
    f.name = std::move(name);
    f.is_dir = S_ISDIR(st.st_mode);
    f.size = static_cast<std::int64_t>(st.st_size);
    f.mod_time = mod_time(st);
    files.push_back(std::move(f));
  }
  sort_files(files);
  ListFilesResponse resp;
  resp.path = sub;
  // Left unset when nothing visible was found, which the JSON form shows as null.
  if (!files.empty()) resp.files = std::move(files);
  return resp;
}

BrowsePathResponse Service::browse_path(std::string_view given) const {
  BrowsePathResponse resp;
  resp.current_path = std::string(given);
  // An empty path asks for the starting points of the machine, so only the drives are filled in
  // and no folder is read.
  if (given.empty()) {
    if (auto drives = platform::list_drives()) {
      resp.drives = std::move(*drives);
      resp.is_valid = true;
    } else {
      resp.error = drives.error().message();
    }
    return resp;
  }
  std::string p(given);
  // "C:" names the drive's root here, not its current folder.
  if (kDriveNames && p.size() == 2 && p[1] == ':') p += kSep;
  p = path::clean(p);
  resp.current_path = p;

  struct stat st {};
  if (int err = stat_path(p, st); err != 0) {
    resp.error = missing(err) ? "路径不存在" : os_error("stat", p, err).message();
    return resp;
  }
  if (!S_ISDIR(st.st_mode)) {
    resp.error = std::string(kErrNotAFolder);
    return resp;
  }
  // From here the path is known to be a folder, so is_valid stays true even when its entries
  // cannot be read; the error text then says why the list is empty.
  resp.is_valid = true;
  resp.parent_path = path::parent(p);

  std::vector<std::string> names;
  if (int err = read_names(p, names); err != 0) {
    resp.error = "无法读取目录: " + os_error("open", p, err).message();
    return resp;
  }
  for (auto& name : names) {
    if (name.starts_with('.') || name.starts_with('$')) continue;  // .git, $RECYCLE.BIN
    const std::string child = path::join(p, name);
    struct stat cst {};
    // Only real folders are offered: lstat does not follow links, so a link to a folder is left
    // out as files are.
    if (::lstat(child.c_str(), &cst) != 0 || !S_ISDIR(cst.st_mode)) continue;
    // The child path was built before the name is moved out here, and the size of a folder is
    // reported as 0.
    resp.entries.push_back({std::move(name), child, true, 0, mod_time(cst)});
  }
  sort_files(resp.entries);
  return resp;
}

ValidatePathResponse Service::validate_path(std::string_view given) const {
  ValidatePathResponse resp;
  if (given.empty()) {
    resp.error = "路径不能为空";
    return resp;
  }
  // A NUL byte is refused by the stat below, whatever comes before it.
  if (!has_nul(given) && !is_absolute(given)) {
    resp.error = std::string(kErrPathNotAbsolute);
    return resp;
  }
  const std::string p = path::clean(given);
  struct stat st {};
  const int err = stat_path(p, st);
  if (err == 0) {
    resp.exists = true;
    resp.is_dir = S_ISDIR(st.st_mode);
    if (resp.is_dir) {
      resp.is_valid = resp.writable = resp.can_create = true;
    } else {
      resp.error = std::string(kErrNotAFolder);
    }
    return resp;
  }
  // Errors other than a missing path, such as no permission on a folder along the way, say nothing
  // about whether it exists, so they are reported as they are.
  if (!missing(err)) {
    resp.error = os_error("stat", p, err).message();
    return resp;
  }
  struct stat pst {};
  // A missing path is still valid when its direct parent is a folder. With only "/srv" present,
  // "/srv/new" is valid and can be created, while "/srv/a/b" fails because "/srv/a" is missing.
  if (stat_path(path::parent(p), pst) != 0) {
    resp.error = "父目录不存在";
  } else if (S_ISDIR(pst.st_mode)) {
    resp.is_valid = resp.can_create = true;
  } else {
    resp.error = "父路径不是目录";
  }
  return resp;
}

namespace {

// One plain folder name: no separator of either system, no NUL, not "."
// or "..". Anything else would make the folder somewhere other than
// directly in the parent the picker shows.
bool plain_folder_name(std::string_view name) {
  if (name == "." || name == "..") return false;
  // The length 3 is given explicitly because the set contains a NUL, at which a plain literal
  // would end. An empty name would pass here; create_folder refuses it beforehand.
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

}  // namespace

Status Service::create_folder(std::string_view parent_path, std::string_view name) const {
  if (parent_path.empty() || name.empty()) return fail(ErrorKind::Invalid, "父路径和文件夹名称不能为空");
  if (!plain_folder_name(name)) return fail(ErrorKind::Invalid, std::string(kFolderNameRuleText));
  const std::string parent = path::clean(parent_path);
  const std::string full = path::join(parent, name);
  struct stat st {};
  if (stat_path(parent, st) != 0) return fail(ErrorKind::NotFound, "父目录不存在");
  if (!S_ISDIR(st.st_mode)) return fail(ErrorKind::Invalid, "父路径不是目录");
  // The folder is made in the parent held open, so the name is looked up
  // in that folder only, whatever its path names by then.
  platform::UniqueFd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return fail(ErrorKind::NotFound, "父目录不存在");
  const std::string leaf(name);
  // Links are not followed, so even a link that leads nowhere counts as an existing entry and
  // gives a Conflict.
  if (::fstatat(dir.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    return fail(ErrorKind::Conflict, "文件夹已存在");
  }
  // The name may have appeared since the check above; mkdirat then fails with EEXIST, which gets
  // the same Conflict answer. The mode 0755 is further reduced by the process's umask.
  if (::mkdirat(dir.get(), leaf.c_str(), 0755) != 0) {
    const int err = errno;
    if (err == EEXIST) return fail(ErrorKind::Conflict, "文件夹已存在");
    return fail("创建文件夹失败: " + os_error("mkdir", full, err).message());
  }
  return {};
}

namespace {

// Why a path that is no regular file cannot be shown.
std::string not_a_file_text(const struct stat& st) {
  return S_ISDIR(st.st_mode) ? "路径是目录，不是文件" : "路径不是普通文件";
}

}  // namespace

Result<FileContentResponse> Service::get_file_content(std::string_view base_path, std::string_view file_path) const {
  if (base_path.empty()) return fail(ErrorKind::Invalid, "基础路径不能为空");
  // A NUL byte would be refused by every system call; it names no file.
  constexpr std::string_view kNul("\0", 1);
  if (base_path.find(kNul) != std::string_view::npos || file_path.find(kNul) != std::string_view::npos) {
    return fail(ErrorKind::Invalid, "无效的路径");
  }
  std::string base = path::clean(base_path);
  // The base now ends in exactly one separator, which the prefix test below relies on; the root
  // folder already has it.
  if (!base.ends_with(kSep)) base += kSep;

  std::string_view rel_view;
  // Leading separators are stripped after cleaning, so "/a/../b.txt" becomes "b.txt" and is read
  // below the base, not from the root of the machine.
  const std::string cleaned = path::clean(file_path);
  rel_view = cleaned;
  while (rel_view.starts_with(path::kSeparator)) rel_view.remove_prefix(1);
  while (rel_view.starts_with('/')) rel_view.remove_prefix(1);
  const std::string rel(rel_view);

  // The separator after the full path refuses siblings that merely share
  // the base's name as a prefix ("proj2" under "proj").
  const std::string full = path::join(base, rel);
  // With the base "/srv/proj/", "/srv/proj2/x" is refused. "/srv/proj" itself passes thanks to the
  // added separator, and as a folder it is then turned away by the regular-file check.
  if (!(full + kSep).starts_with(base)) return fail(ErrorKind::Invalid, "无效的路径");

  struct stat st {};
  if (int err = stat_path(full, st); err != 0) {
    if (missing(err)) return fail(ErrorKind::NotFound, "文件不存在");
    return tl::unexpected(os_error("stat", full, err));
  }
  // A FIFO or a device is no file to show either, and reading one could
  // wait forever.
  if (!S_ISREG(st.st_mode)) return fail(ErrorKind::Invalid, not_a_file_text(st));
  auto real_full = real_path(full);
  if (!real_full) return fail("无法解析路径: " + real_full.error().message());
  // Both arguments describe the target after links are followed, so a link to a protected file is
  // refused like the file itself.
  if (protected_files_.covers(st, *real_full)) return fail(ErrorKind::Invalid, "无效的路径");
  // Takes the added separator off again, except for the root folder, where nothing would remain.
  const std::string bare_base = base.size() > kSep.size() ? base.substr(0, base.size() - 1) : base;
  auto real_base = real_path(bare_base);
  if (!real_base) return fail("无法解析基础路径: " + real_base.error().message());
  if (!inside(*real_full, *real_base)) return fail(ErrorKind::Invalid, "无效的路径（symlink指向外部目录）");

  FileContentResponse resp;
  resp.path = rel;
  // The size is that of the whole file when it was first looked at, so it can exceed the length of
  // the content. Binary files return just below with this size and no content.
  resp.size = static_cast<std::int64_t>(st.st_size);
  resp.is_binary = is_binary_file(full);
  if (resp.is_binary) return resp;

  // The path may have changed since it was looked at: O_NONBLOCK keeps a
  // FIFO swapped in from holding the open, and the descriptor is checked
  // again before anything is read.
  const int fd = ::open(real_full->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return fail("打开文件失败: " + os_error("open", full, errno).message());
  struct stat opened {};
  const bool regular = ::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode);
  // If fstat failed, regular is false and the protected check is skipped, so it never sees an
  // unfilled struct.
  if (!regular || protected_files_.covers(opened, *real_full)) {
    ::close(fd);
    return fail(ErrorKind::Invalid, regular ? "无效的路径" : not_a_file_text(opened));
  }
  // One byte more than the cap tells a file of exactly the cap from a longer one. At 1048576 bytes
  // the next read returns 0 and nothing is truncated; at 2000000 bytes the buffer fills to 1048577
  // and the content is cut to 1048576.
  std::string buf(static_cast<std::size_t>(kMaxFileSize) + 1, '\0');
  std::size_t got = 0;
  while (got < buf.size()) {
    // A read may return fewer bytes than asked for, so the loop goes on until the buffer is full
    // or the file ends; one interrupted by a signal is simply repeated.
    const ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return fail("读取文件失败: " + os_error("read", full, err).message());
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  resp.truncated = got > static_cast<std::size_t>(kMaxFileSize);
  buf.resize(std::min(got, static_cast<std::size_t>(kMaxFileSize)));
  resp.content = std::move(buf);
  return resp;
}

}  // namespace orbana::project
