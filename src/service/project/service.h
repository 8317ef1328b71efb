#pragma once
// Projects, and the look at the machine's folders that the web client's
// project form and file view need: a project's files, any folder (the
// folder picker), path checks, folder creation, and text files read below a
// base folder with a size cap and a containment check that follows links.
//
// Paths follow the rules of the machine the server runs on
// (platform::native); a path holding a NUL byte names no file, and every
// system call refuses it as an invalid argument rather than reading it cut
// short at the NUL. The service keeps no mutable state.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/uuid.h"
#include "events/routing_changes.h"
#include "http/static_files.h"
#include "model/project.h"
#include "repo/project_repository.h"
#include "repo/workflow_template_repository.h"

namespace orbana::project {

// The most content bytes get_file_content answers.
inline constexpr std::int64_t kMaxFileSize = 1048576;
// The refusal of a new folder's name that is not one plain folder name.
inline constexpr std::string_view kFolderNameRuleText = "文件夹名称无效：必须是单个目录名，不能包含 / 或 \\，也不能是 . 或 ..";

// A project's folder is named from the root: a relative path or "~" would
// be read against whatever folder the server was started in.
#ifdef _WIN32
inline constexpr std::string_view kErrPathNotAbsolute =
    "请填写绝对路径（以盘符开头，例如 C:\\code\\app）：相对路径和 ~ 不会被展开";
#else
inline constexpr std::string_view kErrPathNotAbsolute =
    "请填写绝对路径（以 / 开头，例如 /home/me/code/app）：相对路径和 ~ 不会被展开";
#endif

// A project's folder must be there: every run starts in it, and one that is
// missing fails with nothing but a "failed" status.
inline constexpr std::string_view kErrFolderMissing = "项目文件夹不存在，请先创建该文件夹或选择已有的文件夹";
inline constexpr std::string_view kErrNotAFolder = "路径不是目录";

struct CreateProjectRequest {
  std::string name{};
  std::optional<std::string> description{};
  std::string type{};
  std::string mode{};
  std::string local_path{};
  std::string existing_repo_url{};
  std::optional<std::string> repository_url{};
  std::string branch{};  // accepted, not used
  std::optional<Uuid> workflow_template_id{};
};

// Every field may be absent (or null); only present ones change the project,
// except the workflow binding, which always takes the request's value.
struct UpdateProjectRequest {
  std::optional<std::string> name{};
  std::optional<std::string> description{};
  std::optional<std::string> type{};
  std::optional<std::string> mode{};
  std::optional<std::string> status{};
  std::optional<std::string> local_path{};
  std::optional<std::string> repository_url{};
  std::optional<Uuid> workflow_template_id{};
};
// Reads the body's keys name, description, type, mode, status, localPath,
// repositoryUrl and workflowTemplateId; absent and null are alike. A value
// of the wrong type, or a template id that is no UUID, is Invalid.
Result<UpdateProjectRequest> parse_update_project_request(const Json& body);

struct FileInfo {
  std::string name{};
  std::string path{};
  bool is_dir = false;
  std::int64_t size = 0;
  std::string mod_time{};  // RFC 3339, whole seconds, local offset
};
// Keys name, path, isDir, size, modTime.
Json to_json(const FileInfo& f);

struct ListFilesResponse {
  std::string path{};
  std::optional<std::vector<FileInfo>> files{};  // none: no visible entry (null)
  bool has_more = false;
};
// Keys path, files (null when none), hasMore.
Json to_json(const ListFilesResponse& r);

struct BrowsePathResponse {
  std::string current_path{};
  std::string parent_path{};
  std::vector<FileInfo> entries{};
  std::vector<std::string> drives{};
  bool is_valid = false;
  std::string error{};
};
// Keys currentPath, parentPath, entries ([] when empty), drives (left out
// when empty), isValid, error (left out when empty).
Json to_json(const BrowsePathResponse& r);

struct ValidatePathResponse {
  bool is_valid = false;
  bool exists = false;
  bool is_dir = false;
  bool writable = false;
  std::string error{};
  bool can_create = false;
};
// Keys isValid, exists, isDir, writable, error (left out when empty),
// canCreate.
Json to_json(const ValidatePathResponse& r);

struct FileContentResponse {
  std::string content{};  // raw bytes; the JSON writer replaces invalid UTF-8
  std::int64_t size = 0;
  bool truncated = false;
  std::string path{};
  bool is_binary = false;
};
// Keys content, size, truncated, path, isBinary.
Json to_json(const FileContentResponse& r);

// Folders before files, each group in byte order of the names.
void sort_files(std::vector<FileInfo>& files);
// The path's extension, lower-cased, is one of the 41 binary extensions.
bool is_binary_file(std::string_view path);

class Service {
 public:
  // The file reads (get_file_content here, the image route through
  // protected_files()) refuse the `protected_files` and everything under
  // /proc (any process's environment, memory and open files), whichever
  // base and path name them.
  // A project's new team is told to `routing` (may be null; must outlive
  // the service), for the pages that say where a message goes.
  Service(const repo::ProjectRepository& repo, const repo::WorkflowTemplateRepository& workflow_repo,
          http::ProtectedFiles protected_files = {}, events::RoutingChanges* routing = nullptr)
      : repo_(repo),
        workflow_repo_(workflow_repo),
        protected_files_(with_proc(std::move(protected_files))),
        routing_(routing) {}

  const http::ProtectedFiles& protected_files() const { return protected_files_; }

  // A local path that is not absolute fails as invalid with
  // kErrPathNotAbsolute, one that is no existing folder with
  // kErrFolderMissing or kErrNotAFolder, before anything is stored.
  Result<model::Project> create(const ContextPtr& ctx, const CreateProjectRequest& req) const;
  // "指定的工作流模板不存在" for a template id (other than the nil id) that no
  // template has. A new local path is checked as create checks it; the
  // stored one, sent back unchanged, is not.
  Result<model::Project> update(const ContextPtr& ctx, const Uuid& id, const UpdateProjectRequest& req) const;
  // The 100 newest.
  Result<std::vector<model::Project>> list(const ContextPtr& ctx) const;
  // The ids of the 100 newest, and the projects some of them name: the list
  // read a page at a time.
  Result<std::vector<Uuid>> list_ids(const ContextPtr& ctx) const;
  Result<std::vector<model::Project>> find_by_ids(const ContextPtr& ctx, std::span<const Uuid> ids) const;
  Result<model::Project> get_by_id(const ContextPtr& ctx, const Uuid& id) const;

  // The entries of a folder below the project's local folder; the sub path
  // can never climb above that folder, neither textually nor through a
  // symbolic link.
  Result<ListFilesResponse> list_files(const ContextPtr& ctx, const Uuid& id, std::string_view sub_path) const;
  // Never fails: failures are reported in the answer.
  BrowsePathResponse browse_path(std::string_view path) const;
  // A path that is not absolute is not valid (kErrPathNotAbsolute), wherever
  // it would lead.
  ValidatePathResponse validate_path(std::string_view path) const;
  // Makes the folder `name` directly in the parent folder: `name` is one
  // plain folder name (no "/", "\", NUL, "." or ".."), else
  // kFolderNameRuleText. A link in the parent path is the user's choice of
  // folder and is followed; nothing in `name` is.
  Status create_folder(std::string_view parent_path, std::string_view name) const;
  // Only a regular file is read: a folder, FIFO or device fails with
  // "路径是目录，不是文件" before anything could wait on it, and a protected
  // file with "无效的路径".
  Result<FileContentResponse> get_file_content(std::string_view base_path, std::string_view file_path) const;

 private:
  static http::ProtectedFiles with_proc(http::ProtectedFiles files) {
    files.add_file_system("/proc");
    return files;
  }

  const repo::ProjectRepository& repo_;
  const repo::WorkflowTemplateRepository& workflow_repo_;
  const http::ProtectedFiles protected_files_;
  events::RoutingChanges* const routing_;
};

}  // namespace orbana::project
