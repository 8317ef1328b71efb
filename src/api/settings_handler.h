#pragma once
// The /settings routes and a role's settings under /agent-roles: settings
// packages created from an uploaded zip, listed (the reply's size key is
// "pageSize"), read, deleted, browsed and read file by file, and bound to
// agent roles.
//
// An upload is unpacked a file at a time straight into its folder, within
// the archive limits of packagefs::archive::checked_entries, every entry
// readable (400 "解压文件失败: ..." naming the bound or the fault, before
// anything is written), through the import gate (503 with its text).
//
// Only GetByID answers 404; a creation the archive or the name makes
// impossible (a path leading out, a file where its own folder must go;
// ErrorKind::Invalid) is 400 with its text, which names no server path;
// every other service failure is 500 with its text. The handler keeps no
// mutable state; requests run in parallel.

#include <string_view>

#include "http/router.h"
#include "service/settings/service.h"
#include "service/teampackage/import_gate.h"

namespace orbana::api {

class SettingsHandler {
 public:
  // Every upload passes `imports`, the gate the package imports pass too.
  SettingsHandler(const settings::Service& service, teampackage::ImportGate& imports)
      : service_(service), imports_(imports) {}

  SettingsHandler(const SettingsHandler&) = delete;
  SettingsHandler& operator=(const SettingsHandler&) = delete;

  // Opens /settings and /agent-roles on the /api/v1 group. The handler must
  // outlive the router.
  void register_routes(http::RouteGroup& api);

  void list(http::RequestContext& ctx);
  void create(http::RequestContext& ctx);
  void get_by_id(http::RequestContext& ctx);
  void remove(http::RequestContext& ctx);
  void get_bound_agents(http::RequestContext& ctx);
  void read_directory(http::RequestContext& ctx);
  void read_file(http::RequestContext& ctx);
  void get_agent_settings(http::RequestContext& ctx);
  void bind_to_agent(http::RequestContext& ctx);
  void unbind_settings(http::RequestContext& ctx);

 private:
  const settings::Service& service_;
  teampackage::ImportGate& imports_;
};

// The content type of a settings file by the extension of its path (the
// last "." of the last element; "/" and "\" separate elements), letter case
// included: ".md" text/markdown, ".yml"/".yaml" text/yaml, ".json"
// application/json, anything else text/plain.
std::string_view settings_content_type(std::string_view path);

// The extension of an uploaded file's name from its last "." after the last
// "/" or "\", lower-cased; "" without one.
std::string upload_extension(std::string_view filename);

}  // namespace orbana::api
