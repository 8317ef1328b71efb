/*
 * Keeps each Settings as a database record plus a folder of files under a root, and binds them to
 * agent roles. Creation checks the name, writes the files and stores the record last; whatever
 * fails on the way takes back what Written has noted. Paths from callers pass two checks before
 * they are used: clean_below() works on the text, then http::contained_path() works against the
 * folder. Deletion goes the other way round, record first and folder second, and is refused while
 * a role is bound.
 */
#include "service/settings/service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <system_error>

#include "base/time.h"
#include "http/static_files.h"
#include "service/skill/asset_name.h"
#include "service/skill/bound_names.h"

// Changing the bound stops the build here until the text is changed with it.
static_assert(orbana::skill::kMaxAssetNameBytes == 100, "kNameTooLongText names the bound");

namespace orbana::settings {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kOutside = "路径超出Settings目录范围";

// Shows the full path, so it is used for the root, the package folder and reads; failures on files
// inside a package go through entry_error().
Error os_error(const std::string& op, const fs::path& p, int err) {
  return Error(ErrorKind::Unavailable, op + " " + p.string() + ": " + std::strerror(err));
}
// A write inside a package that failed, shown by its path in the package:
// the server's own folders are nobody's business. A path that the
// archive's own entries contradict (a file where a folder must go, a
// folder where a file must go) is the archive's fault.
Error entry_error(const std::string& op, const fs::path& package, const fs::path& p, int err) {
  // ELOOP belongs here because open() with O_NOFOLLOW reports it when the last component is a
  // symbolic link. Other codes, such as a full disk, count as the server's trouble.
  const bool archive_fault = err == ENOTDIR || err == EISDIR || err == EEXIST || err == ELOOP;
  return Error(archive_fault ? ErrorKind::Invalid : ErrorKind::Unavailable,
               op + " " + p.lexically_relative(package).string() + ": " + std::strerror(err));
}
Error os_error(const std::string& op, const fs::path& p, const std::error_code& ec) {
  return Error(ErrorKind::Unavailable, op + " " + p.string() + ": " + ec.message());
}

// The cleaned components of a path below a folder ("a/./b/../c" -> a, c);
// none when it climbs above the folder. "\" separates as "/" does.
std::optional<std::vector<std::string>> clean_below(std::string_view rel) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  // With "<=" the loop also runs once for an empty rest, which adds nothing, so "" gives an empty
  // list and not nullopt. A leading slash is just an empty part: "/etc" gives "etc". "a/../../b"
  // pushes a, pops it, then meets ".." with nothing left and is refused.
  while (start <= rel.size()) {
    std::size_t end = rel.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = rel.size();
    const std::string_view part = rel.substr(start, end - start);
    if (part == "..") {
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.emplace_back(part);
    }
    start = end + 1;
  }
  return parts;
}

std::string join_parts(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += '/';
    out += p;
  }
  return out;
}

// The folder's text joined with a relative path and cleaned, without a
// trailing separator.
std::string clean_join(const std::string& dir, std::string_view rel) {
  // This works on text only and does not touch the disk. rel must not be absolute, because joining
  // an absolute path would drop dir. Normalising "a/." leaves "a/", hence the trimming, which
  // spares a lone "/".
  std::string s = (fs::path(dir) / fs::path(std::string(rel))).lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// Resolves a path below `dir` lexically and then on disk. Invalid: it
// leads out; NotFound: `dir` itself is missing.
Result<fs::path> resolve_below(const std::string& dir, std::string_view rel) {
  auto parts = clean_below(rel);
  if (!parts) return fail(ErrorKind::Invalid, std::string(kOutside));
  // The text check comes first because it also treats "\" as a separator; contained_path() then
  // gets a path that has only "/" and no "..".
  auto p = http::contained_path(dir, join_parts(*parts));
  // NotFound goes through unchanged, so that callers can word it as a missing folder or file.
  // Every other error becomes the same "outside" answer.
  if (!p && p.error().kind() != ErrorKind::NotFound) return fail(ErrorKind::Invalid, std::string(kOutside));
  return p;
}

// What one creation put on disk, so a failure can take back exactly that.
class Written {
 public:
  // package_is_new decides how far undo() may go: a package made by this creation is removed
  // whole, while one that was there before loses only the recorded entries.
  explicit Written(fs::path package, bool package_is_new) : package_(std::move(package)), new_(package_is_new) {}

  void folder(fs::path p) { folders_.push_back(std::move(p)); }
  void file(fs::path p) { files_.push_back(std::move(p)); }

  void undo() const {
    // Errors are ignored on purpose here: the caller is already reporting the failure that led to
    // the undo.
    std::error_code ec;
    if (new_) {
      fs::remove_all(package_, ec);
      return;
    }
    // Files go first, then folders from the last recorded to the first, so a child goes before its
    // parent.
    for (auto it = files_.rbegin(); it != files_.rend(); ++it) fs::remove(*it, ec);
    for (auto it = folders_.rbegin(); it != folders_.rend(); ++it) fs::remove_all(*it, ec);
  }

 private:
  fs::path package_;
  bool new_;
  std::vector<fs::path> folders_;
  std::vector<fs::path> files_;
};

// Makes the missing folders between `package` and `dir`, recording each.
Status make_folders(const fs::path& package, const fs::path& dir, Written& written) {
  std::vector<fs::path> missing;
  // Climbs from dir to the first entry that exists. With only P/a present, dir P/a/b/c collects c
  // and b, and the loop below makes b, then c. The tests for an empty path and for a path that is
  // its own parent stop the climb if package is never met. symlink_status() makes a dangling link
  // count as existing.
  for (fs::path p = dir; p != package && !p.empty() && p != p.parent_path(); p = p.parent_path()) {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(p, ec))) break;
    missing.push_back(p);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // EEXIST is accepted, so a folder that appears between the check and the mkdir is no failure.
    if (::mkdir(it->c_str(), 0755) != 0 && errno != EEXIST) {
      return tl::unexpected(entry_error("mkdir", package, *it, errno));
    }
    // Recorded one by one, so if a deeper mkdir fails the caller's undo still knows the folders
    // made before it.
    written.folder(*it);
  }
  return {};
}

// Why a file could not be written: its creation, or the copy into it.
struct CopyFailure {
  // True when open() failed, so there is no file of this creation to take back. It also selects
  // the message the caller shows.
  bool at_create;
  Error error;
};

Status write_all(int fd, const fs::path& package, const fs::path& target, std::string_view chunk) {
  // write() may take only part of the chunk, so the rest is tried again. A signal that interrupts
  // it is no failure, and an empty chunk succeeds without a call.
  while (!chunk.empty()) {
    const ssize_t n = ::write(fd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return tl::unexpected(entry_error("write", package, target, errno));
    chunk.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Status copy_stream(int fd, const fs::path& package, const fs::path& target, std::istream* in) {
  char buf[64 * 1024];
  // A null stream is valid and leaves the file empty.
  while (in != nullptr) {
    in->read(buf, sizeof buf);
    // A short last read sets both eof and fail, so the bytes are written before the state is
    // looked at, and eof is tested before fail. 100,000 bytes come as 65,536 and then 34,464 with
    // eof set. With the tests swapped, the end of nearly every stream would look like a read
    // error.
    const std::string_view piece(buf, static_cast<std::size_t>(in->gcount()));
    if (auto st = write_all(fd, package, target, piece); !st) return st;
    if (in->eof()) break;
    if (in->fail()) return fail(ErrorKind::Unavailable, "read: stream failed");
  }
  return {};
}

std::optional<CopyFailure> copy_into(const fs::path& package, const fs::path& target, const FileData& file) {
  // O_TRUNC replaces the content of a file that is already there. O_NOFOLLOW refuses a link in the
  // last component, so the write cannot land on the link's target.
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return CopyFailure{true, entry_error("open", package, target, errno)};
  // A producer, when set, is preferred to the stream and pushes its chunks through write_all(), so
  // both sources report write errors alike.
  Status copied = file.produce
                      ? file.produce([&](std::string_view chunk) { return write_all(fd, package, target, chunk); })
                      : copy_stream(fd, package, target, file.content);
  std::optional<CopyFailure> failure;
  if (!copied) failure = CopyFailure{false, copied.error()};
  // close() can be the first call to report that data did not reach the disk, so its result
  // counts. An earlier failure is kept, being the nearer cause.
  if (::close(fd) != 0 && !failure) failure = CopyFailure{false, entry_error("close", package, target, errno)};
  return failure;
}

}  // namespace

Json to_json(const DirectoryContent& d) {
  // Both lists start as arrays, so an empty folder gives [] and not null.
  Json files = Json::array();
  for (const auto& f : d.files) files.push_back(Json{{"name", f.name}, {"size", f.size}, {"modTime", f.mod_time}});
  Json subdirs = Json::array();
  for (const auto& s : d.subdirs) subdirs.push_back(Json{{"name", s.name}, {"path", s.path}});
  Json j = Json::object();
  j["path"] = d.path;
  j["files"] = std::move(files);
  j["subdirs"] = std::move(subdirs);
  return j;
}

bool is_name_too_long(const Error& e) {
  // The error is recognised by its exact text, so it has to reach the caller unwrapped, as
  // create_locked() returns it.
  return e.kind() == ErrorKind::Invalid && e.message() == kNameTooLongText;
}

Service::Service(const repo::SettingsRepository& settings, const repo::AgentSettingsBindingRepository& bindings,
                 const repo::AgentConfigRepository& agents, std::string root, std::shared_ptr<log::Logger> logger,
                 const Clock& clock)
    : settings_(settings),
      bindings_(bindings),
      agents_(agents),
      root_(std::move(root)),
      logger_(std::move(logger)),
      clock_(clock) {}

Result<model::Settings> Service::create_from_file(const ContextPtr& ctx, const CreateFromFileRequest& req) const {
  // Held from the name check until the record is stored. Otherwise two calls with one name could
  // both find it free, write into the same folder, and undo each other's files.
  std::lock_guard lock(create_mu_);
  return create_locked(ctx, req);
}

Result<model::Settings> Service::create_locked(const ContextPtr& ctx, const CreateFromFileRequest& req) const {
  const auto name = skill::stored_asset_name(req.name);
  // A name without a stored form is looked up as it was given, so a conflict is reported before
  // any complaint about the name itself. Only a not-found result lets the creation go on; other
  // lookup errors end it.
  if (auto existing = settings_.find_by_name(ctx, name.value_or(req.name))) {
    return fail(ErrorKind::Conflict, "Settings名称已存在");
  } else if (!is_not_found(existing.error())) {
    return fail_wrap("检查Settings名称失败", existing.error());
  }
  if (!name && skill::asset_name_too_long(req.name)) return fail(ErrorKind::Invalid, std::string(kNameTooLongText));
  if (!name) return fail(ErrorKind::Invalid, std::string(kOutside));

  // This text goes into the record, built from root_ as configured. The writes below use the path
  // that contained_path() returns instead.
  const std::string directory = clean_join(root_, *name);
  std::error_code ec;
  // The root has to exist before contained_path() resolves a name below it.
  fs::create_directories(root_, ec);
  if (ec) return fail_wrap("创建Settings目录失败", os_error("mkdir", root_, ec));
  auto package = http::contained_path(root_, *name);
  if (!package) {
    if (package.error().kind() == ErrorKind::Invalid) return fail(ErrorKind::Invalid, std::string(kOutside));
    return fail_wrap("创建Settings目录失败", package.error());
  }
  // Looked up before the mkdir, because afterwards nobody could tell whether the folder is ours to
  // remove. A dangling link counts as existing.
  const bool existed = fs::exists(fs::symlink_status(*package, ec));
  if (!existed && ::mkdir(package->c_str(), 0755) != 0 && errno != EEXIST) {
    return fail_wrap("创建Settings目录失败", os_error("mkdir", *package, errno));
  }
  Written written(*package, !existed);
  // Every failure from here on must return through this, or files stay behind without a record. An
  // empty step passes the cause on without a prefix.
  auto refuse = [&](std::string_view step, const Error& cause) {
    written.undo();
    return step.empty() ? fail(cause.kind(), cause.message()) : fail_wrap(step, cause);
  };

  for (std::size_t i = 0; i < req.files.size(); ++i) {
    const FileData& f = req.files[i];
    auto parts = clean_below(f.relative_path);
    // An empty list means the path names the package itself, as "." or "a/.." do, and that cannot
    // be written as a file.
    if (!parts || parts->empty()) return refuse("", Error(ErrorKind::Invalid, std::string(kOutside)));
    auto target = http::contained_path(*package, join_parts(*parts));
    if (!target) return refuse("", Error(ErrorKind::Invalid, std::string(kOutside)));
    logger_->info("写入文件", {log::i64("index", static_cast<std::int64_t>(i)), log::str("relativePath", f.relative_path),
                           log::str("fullPath", target->string())});
    // open() does not create parent folders, so they must be there before the copy.
    if (auto st = make_folders(*package, target->parent_path(), written); !st) return refuse("创建子目录失败", st.error());
    if (auto failed = copy_into(*package, *target, f)) {
      if (failed->at_create) return refuse("创建文件失败", failed->error);
      // The file exists with part of its content, so it is recorded before the undo runs. After a
      // failed open there is nothing to record.
      written.file(*target);
      return refuse("写入文件失败", failed->error);
    }
    written.file(*target);
  }

  // The record comes last, so one exists only once all its files are written; if storing it fails,
  // the files are taken back.
  model::Settings s;
  s.id = Uuid::random();
  s.name = *name;
  s.description = req.description;
  s.directory_path = directory;
  s.created_at = s.updated_at = clock_.now();
  if (auto st = settings_.create(ctx, s); !st) return refuse("创建Settings失败", st.error());
  logger_->info("从文件创建Settings成功", {log::str("id", s.id.to_string()), log::str("name", s.name),
                                         log::i64("fileCount", static_cast<std::int64_t>(req.files.size()))});
  return s;
}

Result<repo::ListPage<model::Settings>> Service::list(const ContextPtr& ctx, const model::SettingsListQuery& q) const {
  return settings_.list(ctx, q);
}

Result<model::Settings> Service::get_by_id(const ContextPtr& ctx, const Uuid& id) const {
  return settings_.find_by_id(ctx, id);
}

Status Service::remove(const ContextPtr& ctx, const Uuid& id) const {
  auto s = settings_.find_by_id(ctx, id);
  if (!s) return fail_wrap("Settings不存在", s.error());
  auto roles = bindings_.find_by_settings_id(ctx, id);
  if (!roles) return fail_wrap("检查Agent绑定关系失败", roles.error());
  // A bound Settings is kept, and the message lists the roles so the user knows what to unbind.
  if (!roles->empty()) {
    return fail(ErrorKind::Conflict,
                "无法删除Settings：该Settings已被以下Agent绑定：" + skill::agent_role_names(ctx, agents_, *roles));
  }
  if (auto st = settings_.remove(ctx, id); !st) return fail_wrap("删除Settings失败", st.error());
  std::error_code ec;
  // symlink_status() and remove_all() do not follow a link here, so if the path is a link, the
  // link goes and its target stays. The record is already gone, so a folder that cannot be removed
  // is only logged and the call still succeeds.
  if (!s->directory_path.empty() && fs::exists(fs::symlink_status(s->directory_path, ec))) {
    fs::remove_all(s->directory_path, ec);
    if (ec) {
      logger_->warn("删除Settings目录失败", {log::str("path", s->directory_path), log::err(ec.message())});
    } else {
      logger_->info("删除Settings目录成功", {log::str("path", s->directory_path)});
    }
  }
  logger_->info("删除Settings成功", {log::str("id", id.to_string()), log::str("name", s->name)});
  return {};
}

Status Service::bind_settings(const ContextPtr& ctx, const Uuid& agent_role_id, const std::vector<Uuid>& ids) const {
  if (auto a = agents_.find_by_id(ctx, agent_role_id); !a) return fail_wrap("Agent角色不存在", a.error());
  // All ids are looked up before the old bindings are deleted, so an unknown one leaves the role
  // as it was.
  for (const auto& id : ids) {
    if (auto s = settings_.find_by_id(ctx, id); !s) return fail_wrap("Settings " + id.to_string() + " 不存在", s.error());
  }
  // The list replaces the old set. A role bound to A and B that gets B and C loses both old
  // bindings and receives new ones for B and C; an empty list just clears the role.
  if (auto st = bindings_.delete_by_agent_role_id(ctx, agent_role_id); !st) return fail_wrap("清理旧绑定失败", st.error());
  for (const auto& id : ids) {
    model::AgentSettingsBinding b{Uuid::random(), agent_role_id, id, clock_.now()};
    if (auto st = bindings_.create(ctx, b); !st) return st;
  }
  logger_->info("绑定Settings成功", {log::str("agentRoleID", agent_role_id.to_string()),
                                   log::i64("settingsCount", static_cast<std::int64_t>(ids.size()))});
  return {};
}

Status Service::unbind_settings(const ContextPtr& ctx, const Uuid& agent_role_id, const Uuid& settings_id) const {
  auto exists = bindings_.exists_binding(ctx, agent_role_id, settings_id);
  if (!exists) return fail_wrap("检查绑定关系失败", exists.error());
  // Checked first, so that unbinding something that was not bound answers NotFound and not
  // success.
  if (!*exists) return fail(ErrorKind::NotFound, "绑定关系不存在");
  if (auto st = bindings_.delete_binding(ctx, agent_role_id, settings_id); !st) return fail_wrap("解除绑定失败", st.error());
  logger_->info("解除Settings绑定成功",
                {log::str("agentRoleID", agent_role_id.to_string()), log::str("settingsID", settings_id.to_string())});
  return {};
}

Result<std::vector<model::Settings>> Service::get_bound_settings(const ContextPtr& ctx,
                                                                 const Uuid& agent_role_id) const {
  auto ids = bindings_.find_by_agent_role_id(ctx, agent_role_id);
  if (!ids) return tl::unexpected(ids.error());
  std::vector<model::Settings> out;
  for (const auto& id : *ids) {
    // An id whose lookup fails is left out without an error, so the result can be shorter than the
    // list of bindings; the order is kept.
    if (auto s = settings_.find_by_id(ctx, id)) out.push_back(std::move(*s));
  }
  return out;
}

Result<std::vector<model::AgentRoleConfig>> Service::get_bound_agents(const ContextPtr& ctx,
                                                                      const Uuid& settings_id) const {
  auto ids = bindings_.find_by_settings_id(ctx, settings_id);
  if (!ids) return tl::unexpected(ids.error());
  std::vector<model::AgentRoleConfig> out;
  for (const auto& id : *ids) {
    // As in get_bound_settings(), roles that cannot be loaded are skipped.
    if (auto a = agents_.find_by_id(ctx, id)) out.push_back(std::move(*a));
  }
  return out;
}

Result<DirectoryContent> Service::read_directory_content(const ContextPtr& ctx, const Uuid& id,
                                                         const std::string& sub_path) const {
  auto s = settings_.find_by_id(ctx, id);
  if (!s) return fail_wrap("Settings不存在", s.error());
  if (s->directory_path.empty()) return fail(ErrorKind::Invalid, "Settings没有关联的目录");
  auto target = resolve_below(s->directory_path, sub_path);
  if (!target) {
    if (target.error().kind() == ErrorKind::NotFound) return fail(ErrorKind::NotFound, "目录不存在");
    return tl::unexpected(target.error());
  }
  struct stat st {};
  if (::stat(target->c_str(), &st) != 0) {
    // ENOTDIR means that a component on the way is a file, so to the caller the folder does not
    // exist either.
    if (errno == ENOENT || errno == ENOTDIR) return fail(ErrorKind::NotFound, "目录不存在");
    return fail_wrap("读取目录信息失败", os_error("stat", *target, errno));
  }
  if (!S_ISDIR(st.st_mode)) return fail(ErrorKind::Invalid, "路径不是目录");

  std::vector<std::string> names;
  std::error_code ec;
  // The error_code forms keep the iterator from throwing. An error ends the loop and is reported
  // after it, so a partial listing is not returned.
  for (fs::directory_iterator it(*target, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  if (ec) return fail_wrap("读取目录内容失败", os_error("open", *target, ec));
  // The order of a directory is unspecified. Sorting by bytes makes the answer stable and puts "B"
  // before "a".
  std::sort(names.begin(), names.end());

  DirectoryContent out;
  out.path = sub_path;
  for (const auto& name : names) {
    struct stat es {};
    // An entry that vanished since the listing is skipped. lstat() does not follow links, so a
    // link to a folder appears among the files, with the link's own size.
    if (::lstat((*target / name).c_str(), &es) != 0) continue;
    if (S_ISDIR(es.st_mode)) {
      // The path is relative to the package: "docs/" with "img" gives "docs/img", and at the top
      // level it is the bare name.
      out.subdirs.push_back({name, sub_path.empty() ? name : clean_join(sub_path, name)});
    } else {
      const auto mtime = std::chrono::system_clock::from_time_t(es.st_mtim.tv_sec);
      out.files.push_back({name, static_cast<std::int64_t>(es.st_size), format_rfc3339(mtime)});
    }
  }
  return out;
}

Result<http::FileBody> Service::open_file(const ContextPtr& ctx, const Uuid& id, const std::string& file_path) const {
  auto s = settings_.find_by_id(ctx, id);
  if (!s) return fail_wrap("Settings不存在", s.error());
  if (s->directory_path.empty()) return fail(ErrorKind::Invalid, "Settings没有关联的目录");
  auto target = resolve_below(s->directory_path, file_path);
  if (!target) {
    if (target.error().kind() == ErrorKind::NotFound) return fail(ErrorKind::NotFound, "文件不存在");
    return tl::unexpected(target.error());
  }
  // Non-blocking, so a FIFO put in the folder cannot hold the worker; the
  // checks below are on what was opened, not on the name.
  const int fd = ::open(target->c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // ELOOP is what O_NOFOLLOW gives for a link in the last component, so a link is answered as if
    // it were missing.
    if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return fail(ErrorKind::NotFound, "文件不存在");
    return fail_wrap("读取文件内容失败", os_error("open", *target, errno));
  }
  // The descriptor goes into a FileBody before the checks, as the error returns below do not close
  // it themselves; release() hands it on to the result once the size is known.
  http::FileBody body(fd, 0, 0);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail_wrap("读取文件信息失败", os_error("stat", *target, errno));
  // A read-only open succeeds on a directory, so it has to be turned away here. FIFOs and devices
  // count as not found.
  if (S_ISDIR(st.st_mode)) return fail(ErrorKind::Invalid, "路径是目录，不是文件");
  if (!S_ISREG(st.st_mode)) return fail(ErrorKind::NotFound, "文件不存在");
  return http::FileBody(body.release(), 0, static_cast<std::uint64_t>(st.st_size));
}

}  // namespace orbana::settings
