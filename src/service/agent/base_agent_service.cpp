/*
 * Manages the stored base agents and checks their types against the adapter registry. Reads by id
 * go through a cache that holds full records, token included, and the token is stripped only as a
 * record is returned. Writes go to the repository first and touch the cache only once they
 * succeeded: create() and update() put the new record, remove() erases its entry, and a change of
 * the default clears everything. update() and test_connection() read the repository directly, as
 * they need the token that get_by_id() takes out.
 */
#include "service/agent/base_agent_service.h"

#include <mutex>
#include <string>
#include <utility>

#include "base/token_url.h"
#include "http/url.h"
#include "platform/process.h"

namespace orbana::agent {

namespace {

constexpr std::int64_t kDefaultMaxTokens = 4096;
constexpr std::int64_t kDefaultTimeoutMinutes = 30;

// The token goes where apiUrl points, as the CLI's own URL parser reads it.
Status check_api_url(std::string_view url) {
  if (auto fault = token_url_fault(url)) return fail(ErrorKind::Invalid, "invalid apiUrl: " + std::string(*fault));
  return {};
}

// Every record leaving the service goes through here.
model::BaseAgent sanitized(model::BaseAgent a) {
  // The flag is taken from the token before the token is cleared; in the other order it would be
  // false for every record.
  a.token_set = !a.api_token.empty();
  a.api_token.clear();
  return a;
}

// Absent or null leave `out` empty (no change); a text sets it.
Status read_optional(const Json& body, std::string_view key, std::optional<std::string>& out) {
  auto f = read_field<std::string>(body, key);
  if (!f) return tl::unexpected(f.error());
  // An empty text is still a text: "apiToken": "" reaches update() as a set, empty token and
  // clears the stored one, while a missing key keeps it.
  if (f->has_value()) out = std::move(f->value);
  return {};
}

// Absent or null leave the zero value, which means no change.
template <class T>
Status read_plain(const Json& body, std::string_view key, T& out) {
  auto f = read_field<T>(body, key);
  if (!f) return tl::unexpected(f.error());
  out = std::move(f->value);
  return {};
}

}  // namespace

Result<UpdateBaseAgentRequest> parse_update_base_agent_request(const Json& body) {
  UpdateBaseAgentRequest req;
  // Every field is read before the first result is looked at. The first failure in the listed
  // order is the one reported, and the partly filled request is dropped with it.
  for (Status s : {read_plain(body, "name", req.name), read_plain(body, "type", req.type),
                   read_plain(body, "cliPath", req.cli_path), read_optional(body, "apiUrl", req.api_url),
                   read_optional(body, "apiToken", req.api_token),
                   read_optional(body, "defaultModel", req.default_model),
                   read_optional(body, "gitBashPath", req.git_bash_path),
                   read_plain(body, "maxTokens", req.max_tokens),
                   read_plain(body, "timeoutMinutes", req.timeout_minutes)}) {
    if (!s) return tl::unexpected(s.error());
  }
  return req;
}

Json to_json(const BaseAgentTypeInfo& t) {
  Json j = Json::object();
  j["type"] = t.type;
  j["name"] = t.name;
  j["description"] = t.description;
  return j;
}

BaseAgentService::BaseAgentService(const repo::BaseAgentRepository& repo, const AdapterRegistry& registry,
                                   const Clock& clock)
    : repo_(repo), registry_(registry), clock_(clock) {}

Result<model::BaseAgent> BaseAgentService::get_by_id(const ContextPtr& ctx, const Uuid& id) {
  // The lookup has to come before the repository read, because fill() takes the writes value it
  // returned. The record is cached with its token, so both ways out must pass through sanitized().
  auto cached = cache_.find(id);
  if (cached.value) return sanitized(std::move(*cached.value));
  auto found = repo_.find_by_id(ctx, id);
  if (!found) return tl::unexpected(found.error());
  cache_.fill(id, *found, cached.writes);
  return sanitized(std::move(*found));
}

// Reads past the cache and doesn't fill it.
Result<std::vector<model::BaseAgent>> BaseAgentService::list(const ContextPtr& ctx) const {
  auto all = repo_.list(ctx);
  if (!all) return tl::unexpected(all.error());
  for (auto& a : *all) a = sanitized(std::move(a));
  return all;
}

Status BaseAgentService::check_type(const std::string& type) const {
  if (registry_.get_meta(type)) return {};
  return fail(ErrorKind::Invalid, std::string(kErrUnsupportedAgentType) + ": " + type);
}

Result<model::BaseAgent> BaseAgentService::create(const ContextPtr& ctx, const CreateBaseAgentRequest& req) {
  // Both checks come before anything is stored, so a refused request changes neither the
  // repository nor the cache.
  if (auto st = check_type(req.type); !st) return tl::unexpected(st.error());
  if (auto st = check_api_url(req.api_url); !st) return tl::unexpected(st.error());
  model::BaseAgent a;
  a.id = Uuid::random();
  a.name = req.name;
  a.type = req.type;
  a.api_url = req.api_url;
  a.api_token = req.api_token;
  a.default_model = req.default_model;
  a.cli_path = req.cli_path;
  if (a.cli_path.empty()) {
    if (auto meta = registry_.get_meta(req.type)) a.cli_path = meta->default_path;
  }
  a.git_bash_path = req.git_bash_path;
  // Zero stands for "not given": 0 becomes 4096 tokens and 30 minutes, while 8192 is kept as sent.
  a.max_tokens = req.max_tokens == 0 ? kDefaultMaxTokens : req.max_tokens;
  a.timeout_minutes = req.timeout_minutes == 0 ? kDefaultTimeoutMinutes : req.timeout_minutes;
  a.is_default = false;
  a.created_at = clock_.now();
  // A second reading of the clock, so the two times of a new record may differ slightly; don't
  // compare them for equality to find records never changed.
  a.updated_at = clock_.now();
  if (auto r = repo_.create(ctx, a); !r) return tl::unexpected(r.error());
  cache_.put(a.id, a);
  return sanitized(std::move(a));
}

Result<model::BaseAgent> BaseAgentService::update(const ContextPtr& ctx, const Uuid& id,
                                                  const UpdateBaseAgentRequest& req) {
  if (!req.type.empty()) {
    if (auto st = check_type(req.type); !st) return tl::unexpected(st.error());
  }
  // Starts from the stored record with its real token and lays the request's fields over it.
  // Starting from a sanitized one would store an empty token.
  auto found = repo_.find_by_id(ctx, id);
  if (!found) return tl::unexpected(found.error());
  model::BaseAgent a = std::move(*found);
  if (!req.name.empty()) a.name = req.name;
  if (!req.type.empty()) a.type = req.type;
  if (!req.cli_path.empty()) a.cli_path = req.cli_path;
  // The token was given for the old host; a new one must come with a move
  // to another scheme, host or port, or the token is dropped.
  const bool moved = req.api_url && !http::same_origin(a.api_url, *req.api_url);
  // Must stay below the comparison for moved, which needs the old address.
  if (req.api_url) a.api_url = *req.api_url;
  // A token in the request wins, even an empty one. Without one, a change of path alone keeps the
  // stored token, while a change of port from 8080 to 9090 clears it.
  if (req.api_token) {
    a.api_token = *req.api_token;
  } else if (moved) {
    a.api_token.clear();
  }
  // Checks the merged address, so a new token sent alone is checked against the stored one. A
  // request that touches neither, such as a rename, or that only clears the token, passes without
  // the check.
  if (req.api_url || (req.api_token && !req.api_token->empty())) {
    if (auto st = check_api_url(a.api_url); !st) return tl::unexpected(st.error());
  }
  if (req.default_model) a.default_model = *req.default_model;
  if (req.git_bash_path) a.git_bash_path = *req.git_bash_path;
  if (req.max_tokens != 0) a.max_tokens = req.max_tokens;
  if (req.timeout_minutes != 0) a.timeout_minutes = req.timeout_minutes;
  if (auto r = repo_.update(ctx, a); !r) return tl::unexpected(r.error());
  cache_.put(a.id, a);
  return sanitized(std::move(a));
}

Status BaseAgentService::remove(const ContextPtr& ctx, const Uuid& id) {
  auto users = repo_.remove_unused(ctx, id);
  if (!users) return tl::unexpected(users.error());
  // The names of those still using the agent turn into a conflict, joined behind the message:
  // users A and B give "A、B". The cached record stays in that case.
  if (!users->empty()) {
    std::string text(kErrBaseAgentInUse);
    for (std::size_t i = 0; i < users->size(); ++i) text += (i == 0 ? "" : "、") + (*users)[i];
    return fail(ErrorKind::Conflict, std::move(text));
  }
  cache_.erase(id);
  return {};
}

bool BaseAgentService::cli_found(const model::BaseAgent& agent) const { return platform::can_start(agent.cli_path); }

Status BaseAgentService::test_connection(const ContextPtr& ctx, const Uuid& id) const {
  // The adapter is built from the full record, because get_by_id() would hand it one without the
  // token.
  auto found = repo_.find_by_id(ctx, id);
  if (!found) return tl::unexpected(found.error());
  auto adapter = registry_.get_adapter(&*found);
  if (!adapter) return fail(ErrorKind::Invalid, std::string(kErrUnsupportedAgentType));
  return adapter->check_health(ctx);
}

std::vector<BaseAgentTypeInfo> BaseAgentService::get_types() const {
  std::vector<BaseAgentTypeInfo> out;
  for (auto& t : registry_.get_types()) out.push_back({std::move(t.type), std::move(t.name), std::move(t.description)});
  return out;
}

Status BaseAgentService::set_default(const ContextPtr& ctx, const Uuid& id) {
  if (!repo_.find_by_id(ctx, id)) return fail(ErrorKind::NotFound, std::string(kErrBaseAgentNotFound));
  if (auto r = repo_.set_default(ctx, id); !r) return r;
  // Other cached records may have lost their flag.
  cache_.clear();
  return {};
}

// Does no lookup first, unlike set_default(), so the answer for an unknown id is the repository's.
// A failed call leaves the cache as it was.
Status BaseAgentService::clear_default(const ContextPtr& ctx, const Uuid& id) {
  if (auto r = repo_.clear_default(ctx, id); !r) return r;
  cache_.clear();
  return {};
}

}  // namespace orbana::agent
