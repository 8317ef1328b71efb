#pragma once
// Settings packages: named folders of arbitrary configuration files under
// the settings root, one `settings` row each, bound to agent roles.
//
//   settings::Service svc(settings_repo, agent_settings_bindings, agent_config_repo,
//                         cfg.GetSettingsStoragePath(), logger);
//   std::istringstream body("{}");
//   auto row = svc.create_from_file(ctx, {.name = "vscode", .files = {{"a/b.json", &body}}});
//
// Every path from outside is checked twice before it is used: lexically
// (after cleaning, it must stay inside the package folder) and then on disk
// through http::contained_path, so no existing symbolic link leads out. A
// package name follows the skills' rule (skill::stored_asset_name): stored
// composed, one plain path component, no hidden characters. A refused path
// or name writes nothing; a creation that fails after writing removes only
// what it wrote.
//
// Creations hold the service's lock from the name check to the insert, so
// two creations of one name never write into one folder. Everything else
// runs concurrently without locks.

#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/uuid.h"
#include "http/message.h"
#include "log/logger.h"
#include "model/agent_role_config.h"
#include "model/settings.h"
#include "repo/agent_config_repository.h"
#include "repo/binding_repository.h"
#include "repo/list_page.h"
#include "repo/settings_repository.h"

namespace orbana::settings {

// Takes one piece of a file's bytes; a failure ends the file.
using ChunkSink = std::function<Status(std::string_view chunk)>;

// One file of a new package, from one of two sources. The caller owns the
// stream; it is read once, to its end. When `produce` is set it is used
// instead: it hands the file's bytes to the sink in order (so a file is
// never held whole) and returns the sink's failure, or its own when the
// bytes cannot be had (the creation then fails and writes nothing).
struct FileData {
  std::string relative_path{};  // inside the package, "/" separated
  std::istream* content = nullptr;
  std::function<Status(const ChunkSink& sink)> produce{};
};

struct CreateFromFileRequest {
  std::string name{};
  std::string description{};
  std::string version{};  // not read
  std::vector<FileData> files{};
};

struct FileInfo {
  std::string name{};
  std::int64_t size = 0;
  std::string mod_time{};  // RFC 3339, whole seconds, local offset
};

struct SubdirInfo {
  std::string name{};
  std::string path{};  // can be passed back as the sub-path of a listing
};

struct DirectoryContent {
  std::string path{};  // the sub-path as requested
  std::vector<FileInfo> files{};
  std::vector<SubdirInfo> subdirs{};
};

// path, files, subdirs: both lists as arrays, empty ones included.
Json to_json(const DirectoryContent& d);

// The refusal of a package name over skill::kMaxAssetNameBytes once
// composed, in the store's own words for an over-long value; a request
// fault, where other refused names are the folder rule's.
inline constexpr std::string_view kNameTooLongText = "name is too long: at most 100 bytes";
bool is_name_too_long(const Error& e);

class Service {
 public:
  // Times stored with new rows are read from `clock`.
  Service(const repo::SettingsRepository& settings, const repo::AgentSettingsBindingRepository& bindings,
          const repo::AgentConfigRepository& agents, std::string root, std::shared_ptr<log::Logger> logger,
          const Clock& clock = Clock::system());

  Result<model::Settings> create_from_file(const ContextPtr& ctx, const CreateFromFileRequest& req) const;
  Result<repo::ListPage<model::Settings>> list(const ContextPtr& ctx, const model::SettingsListQuery& q) const;
  Result<model::Settings> get_by_id(const ContextPtr& ctx, const Uuid& id) const;
  // Refused while an agent role binds the package; removes the row, then
  // the folder its row names.
  Status remove(const ContextPtr& ctx, const Uuid& id) const;
  Status bind_settings(const ContextPtr& ctx, const Uuid& agent_role_id, const std::vector<Uuid>& ids) const;
  Status unbind_settings(const ContextPtr& ctx, const Uuid& agent_role_id, const Uuid& settings_id) const;
  Result<std::vector<model::Settings>> get_bound_settings(const ContextPtr& ctx, const Uuid& agent_role_id) const;
  Result<std::vector<model::AgentRoleConfig>> get_bound_agents(const ContextPtr& ctx, const Uuid& settings_id) const;
  // Entries sorted by name in byte order; links are listed as files.
  Result<DirectoryContent> read_directory_content(const ContextPtr& ctx, const Uuid& id,
                                                  const std::string& sub_path) const;
  // The whole of a package's regular file, opened for an answer that sends
  // it a piece at a time (a file may be as large as an archive entry).
  // NotFound "文件不存在" for a missing file or one that is no regular file
  // (never opened in a way that waits), Invalid "路径是目录，不是文件" for a
  // folder, Invalid kOutside for a path that leads out.
  Result<http::FileBody> open_file(const ContextPtr& ctx, const Uuid& id, const std::string& file_path) const;

 private:
  Result<model::Settings> create_locked(const ContextPtr& ctx, const CreateFromFileRequest& req) const;

  const repo::SettingsRepository& settings_;
  const repo::AgentSettingsBindingRepository& bindings_;
  const repo::AgentConfigRepository& agents_;
  std::string root_;
  std::shared_ptr<log::Logger> logger_;
  const Clock& clock_;
  mutable std::mutex create_mu_;
};

}  // namespace orbana::settings
