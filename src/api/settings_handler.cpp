/*
 * Answers the settings routes by turning a request into one call on the settings service and its
 * result into a JSON reply, an open file or an error. Methods that take an id read it from the
 * path first; when path_uuid finds none it has already answered 400, so the caller just returns.
 * The longest path is the upload: form fields, archive listing, a trial opening of its entries,
 * the import gate, then callbacks through which the service pulls the file data while it writes.
 * The object's only state is its two references, so calls share nothing but the service and the
 * gate.
 */
#include "api/settings_handler.h"

#include <optional>

#include "api/api_common.h"
#include "service/packagefs/archive.h"
#include "service/packagefs/zip_reader.h"
#include "base/ascii.h"
#include "base/context.h"
#include "http/middleware.h"
#include "http/multipart.h"

namespace orbana::api {
namespace {

// 256 << 20 is 268435456 bytes, and it bounds the whole form, not the file part alone.
constexpr std::size_t kMaxFormSize = 256u << 20;

struct BindSettingsRequest {
  std::vector<Uuid> settings_ids;
};
// The JSON key "settingsIds" fills settings_ids; a body without it, such as {}, is answered 400
// with a text naming the 'required' tag.
const http::Binding<BindSettingsRequest> kBindSettingsBinding{
    "BindSettingsRequest",
    {{"SettingsIDs", "settingsIds", &BindSettingsRequest::settings_ids, http::kRequired}}};

// The result is a view into `path` and lives no longer than it. A path that ends in a separator
// gives an empty element: for "a/" the cut starts at 2, the end of the text.
std::string_view last_element(std::string_view path) {
  const auto sep = path.find_last_of("/\\");
  return sep == std::string_view::npos ? path : path.substr(sep + 1);
}

// The dot is sought in the last element alone, so "dir.md/file" has no extension. The last dot
// counts and stays in the result: "archive.tar.gz" gives ".gz", and a file named just ".md" is all
// extension.
std::string_view extension_of(std::string_view path) {
  const auto element = last_element(path);
  const auto dot = element.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : element.substr(dot);
}

}  // namespace

std::string_view settings_content_type(std::string_view path) {
  const auto ext = extension_of(path);
  if (ext == ".md") return "text/markdown";
  if (ext == ".yml" || ext == ".yaml") return "text/yaml";
  if (ext == ".json") return "application/json";
  return "text/plain";
}

std::string upload_extension(std::string_view filename) {
  return ascii_lower(extension_of(filename));
}

void SettingsHandler::register_routes(http::RouteGroup& api) {
  auto g = api.group("/settings");
  g.get("", [this](http::RequestContext& c) { list(c); });
  g.post("", [this](http::RequestContext& c) { create(c); });
  g.get("/:id", [this](http::RequestContext& c) { get_by_id(c); });
  g.del("/:id", [this](http::RequestContext& c) { remove(c); });
  g.get("/:id/agents", [this](http::RequestContext& c) { get_bound_agents(c); });
  g.get("/:id/directory", [this](http::RequestContext& c) { read_directory(c); });
  // What a package holds is whatever was uploaded, so this route is wrapped in http::inert: the
  // answer goes out with "nosniff" and a content policy of "sandbox; default-src 'none'", and a
  // browser does not run it as a page of this server.
  g.get("/:id/file", http::inert([this](http::RequestContext& c) { read_file(c); }));

  // The names after ":" must match the ones given to path_uuid in the methods below, "agentId" and
  // "settingsId".
  auto roles = api.group("/agent-roles");
  roles.get("/:agentId/settings", [this](http::RequestContext& c) { get_agent_settings(c); });
  roles.post("/:agentId/settings", [this](http::RequestContext& c) { bind_to_agent(c); });
  roles.del("/:agentId/settings/:settingsId", [this](http::RequestContext& c) { unbind_settings(c); });
}

void SettingsHandler::list(http::RequestContext& ctx) {
  auto q = page_query(ctx);
  if (!q) return;
  model::SettingsListQuery query{.search = q->search, .page = q->page, .page_size = q->page_size};
  auto page = service_.list(ctx.context(), query);
  if (!page) return reply_service_error(ctx, page.error());
  // The size is asked for as page_size but answered as "pageSize"; a pageSize in the query is not
  // read, and the default of 20 applies.
  reply_ok(ctx, paged_reply(records_json(page->items), page->total, *q, "pageSize"));
}

void SettingsHandler::create(http::RequestContext& ctx) {
  // A body that is no form reads as one without fields or files. The route
  // sets no size bound of its own: the form may hold whatever the server
  // accepted as a body.
  auto form = http::parse_multipart(ctx.request(), {.max_total_size = kMaxFormSize});
  // Stands in when parsing failed, so the checks below need no second path. It is a named object
  // because `f` refers to it until the method ends.
  const http::MultipartForm empty;
  const http::MultipartForm& f = form ? *form : empty;

  const std::string name(f.value("name").value_or(""));
  if (name.empty()) return reply_error(ctx, 400, "name is required");
  const std::string description(f.value("description").value_or(""));
  const http::MultipartFile* file = f.file("file");
  if (file == nullptr) return reply_error(ctx, 400, "请选择要上传的文件");
  // The name decides before the data is looked at: "VSCODE.ZIP" passes, while "zip" has no dot and
  // is refused.
  if (upload_extension(file->filename) != ".zip") return reply_error(ctx, 400, "只支持 .zip 格式的文件");

  auto entries = packagefs::archive::checked_entries(file->data);
  if (!entries) return reply_error(ctx, 400, "解压文件失败: " + entries.error().message());
  auto reader = packagefs::ZipReader::open(file->data);
  if (!reader) return reply_error(ctx, 400, "解压文件失败: " + reader.error().message());
  // An entry that cannot be read (a method we do not inflate, encryption)
  // fails the package as broken data does, before anything is written.
  for (const auto& e : *entries) {
    // The same entries are skipped here and in the loop that fills the request, so what is tried
    // is what gets written. An archive of folders alone leaves no files, and the package is still
    // created, empty.
    if (e.is_folder() || e.name.empty()) continue;
    if (auto st = reader->open_entry(e); !st) return reply_error(ctx, 400, "解压文件失败: " + st.error().message());
  }
  // Entered after the cheaper checks, so a bad archive never takes a place; `pass` stays in scope
  // until the method returns and so spans the unpacking.
  auto pass = imports_.enter(file->data);
  if (!pass) return reply_error(ctx, 503, pass.error().message());

  // Each file goes from the archive to its file a piece at a time; an
  // entry whose data turns out broken fails the whole package.
  std::optional<Error> broken;
  settings::CreateFromFileRequest req{.name = name, .description = description};
  for (const auto& e : *entries) {
    if (e.is_folder() || e.name.empty()) continue;
    // The service calls `produce` during create_from_file. The callback holds references to
    // `reader` and `broken` and a pointer into `entries`, all locals of this method, so it must
    // not be kept beyond that call.
    req.files.push_back({.relative_path = e.name, .produce = [&, entry = &e](const settings::ChunkSink& sink) {
                           bool sink_failed = false;
                           auto st = reader->read_entry(*entry, [&](std::string_view chunk) {
                             auto written = sink(chunk);
                             // Tells a failed write from broken archive data, as read_entry
                             // returns an error for both. If the sink fails, `broken` stays empty
                             // and the reply follows the service's error instead of blaming the
                             // upload.
                             sink_failed = !written;
                             return written;
                           });
                           if (!st && !sink_failed) broken = st.error();
                           return st;
                         }});
  }
  auto created = service_.create_from_file(ctx.context(), req);
  // Tested first, since the service's error alone does not say that the archive was at fault.
  if (!created && broken) return reply_error(ctx, 400, "解压文件失败: " + broken->message());
  // What the archive or the name asks for that cannot be (a path leading
  // out, a file where its own folder must go) is the client's fault.
  if (!created && is_invalid(created.error())) return reply_error(ctx, 400, created.error().message());
  // A name already taken ends here, as 500.
  if (!created) return reply_service_error(ctx, created.error());
  reply_created(ctx, model::to_json(*created));
}

void SettingsHandler::get_by_id(http::RequestContext& ctx) {
  auto id = path_uuid(ctx, "id");
  if (!id) return;
  auto found = service_.get_by_id(ctx.context(), *id);
  if (!found) return reply_error(ctx, 404, "settings not found");
  reply_ok(ctx, model::to_json(*found));
}

void SettingsHandler::remove(http::RequestContext& ctx) {
  auto id = path_uuid(ctx, "id");
  if (!id) return;
  // Settings still bound to a role are answered 409 with a text that names the role.
  if (auto st = service_.remove(ctx.context(), *id); !st) return reply_delete_error(ctx, st.error());
  reply_no_content(ctx);
}

void SettingsHandler::get_bound_agents(http::RequestContext& ctx) {
  auto id = path_uuid(ctx, "id");
  if (!id) return;
  auto agents = service_.get_bound_agents(ctx.context(), *id);
  if (!agents) return reply_service_error(ctx, agents.error());
  reply_ok(ctx, records_json(*agents));
}

void SettingsHandler::read_directory(http::RequestContext& ctx) {
  auto id = path_uuid(ctx, "id");
  if (!id) return;
  // An absent path is passed on as an empty string, whereas read_file refuses it.
  auto content = service_.read_directory_content(ctx.context(), *id, ctx.request().query.get("path"));
  if (!content) return reply_service_error(ctx, content.error());
  reply_ok(ctx, settings::to_json(*content));
}

void SettingsHandler::read_file(http::RequestContext& ctx) {
  auto id = path_uuid(ctx, "id");
  if (!id) return;
  const std::string path = ctx.request().query.get("path");
  if (path.empty()) return reply_error(ctx, 400, "path is required");
  auto file = service_.open_file(ctx.context(), *id, path);
  if (!file) return reply_service_error(ctx, file.error());
  auto& resp = ctx.response();
  resp.status = 200;
  // The type follows the requested path, not the content, and is set after the file has opened, so
  // an error reply never carries it.
  resp.headers.set("Content-Type", std::string(settings_content_type(path)));
  // The open file moves into the response; none of its content is read here.
  resp.file.emplace(std::move(*file));
}

void SettingsHandler::get_agent_settings(http::RequestContext& ctx) {
  auto agent_id = path_uuid(ctx, "agentId", kInvalidAgentId);
  if (!agent_id) return;
  auto bound = service_.get_bound_settings(ctx.context(), *agent_id);
  if (!bound) return reply_service_error(ctx, bound.error());
  Json out = Json::object();
  out["settings"] = records_json(*bound);
  out["count"] = static_cast<std::int64_t>(bound->size());
  reply_ok(ctx, out);
}

void SettingsHandler::bind_to_agent(http::RequestContext& ctx) {
  auto agent_id = path_uuid(ctx, "agentId", kInvalidAgentId);
  if (!agent_id) return;
  auto body = bind_body(ctx, kBindSettingsBinding);
  // The order matters: the body is dereferenced only once it is known to be there. Either check
  // has answered by itself when it fails.
  if (!body || !list_within(ctx, "settingsIds", body->settings_ids.size())) return;
  if (auto st = service_.bind_settings(ctx.context(), *agent_id, body->settings_ids); !st) {
    return reply_service_error(ctx, st.error());
  }
  reply_no_content(ctx);
}

void SettingsHandler::unbind_settings(http::RequestContext& ctx) {
  auto agent_id = path_uuid(ctx, "agentId", kInvalidAgentId);
  if (!agent_id) return;
  // Read after the agent id, so with both malformed the reply names the agent id.
  auto settings_id = path_uuid(ctx, "settingsId", kInvalidSettingsId);
  if (!settings_id) return;
  // Removing a binding that does not exist is an error, answered 500, not a silent success.
  if (auto st = service_.unbind_settings(ctx.context(), *agent_id, *settings_id); !st) {
    return reply_service_error(ctx, st.error());
  }
  reply_no_content(ctx);
}

}  // namespace orbana::api
