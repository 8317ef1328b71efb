#pragma once
// The catalogue of base agents (the agent command-line back ends) for the
// base-agent routes: create with the plug-ins' defaults, partial updates,
// delete, the default flag, the registered types, a connection test through
// the adapter's health check, and a small cache by id.
//
// The API token never leaves through this service: every record it returns
// is a copy with the token emptied (and the JSON form leaves an empty token
// out). Cached records are never handed out and never changed in place.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/read_through_cache.h"
#include "base/error.h"
#include "base/json.h"
#include "base/uuid.h"
#include "model/base_agent.h"
#include "repo/base_agent_repository.h"
#include "service/agent/registry.h"

namespace orbana::agent {

inline constexpr std::string_view kErrBaseAgentNotFound = "base agent not found";
inline constexpr std::string_view kErrUnsupportedAgentType = "unsupported agent type";
// A base agent that roles still name is not deleted: their runs would go to
// another CLI without a word. The roles' names follow, joined by "、".
inline constexpr std::string_view kErrBaseAgentInUse = "该基础Agent正在被以下角色使用，请先为这些角色更换基础Agent：";

// Required fields are checked where the body is bound, not here.
struct CreateBaseAgentRequest {
  std::string name{};
  std::string type{};
  std::string api_url{};
  std::string api_token{};
  std::string default_model{};
  std::string cli_path{};
  std::string git_bash_path{};
  std::int64_t max_tokens = 0;
  std::int64_t timeout_minutes = 0;
};

// Name, type and CLI path: empty means no change. The four optional texts:
// absent (key missing or null) means no change, present replaces, empty text
// included. Max tokens and time-out: 0 means no change.
struct UpdateBaseAgentRequest {
  std::string name{};
  std::string type{};
  std::string cli_path{};
  std::optional<std::string> api_url{};
  std::optional<std::string> api_token{};
  std::optional<std::string> default_model{};
  std::optional<std::string> git_bash_path{};
  std::int64_t max_tokens = 0;
  std::int64_t timeout_minutes = 0;
};

// Reads an update body (keys name, type, apiUrl, apiToken, defaultModel,
// cliPath, gitBashPath, maxTokens, timeoutMinutes) keeping "absent or null"
// apart from "given, possibly empty". A value of the wrong type is Invalid.
Result<UpdateBaseAgentRequest> parse_update_base_agent_request(const Json& body);

// Keys type, name, description.
struct BaseAgentTypeInfo {
  std::string type{};
  std::string name{};
  std::string description{};
};
Json to_json(const BaseAgentTypeInfo& t);

class BaseAgentService {
 public:
  BaseAgentService(const repo::BaseAgentRepository& repo, const AdapterRegistry& registry,
                   const Clock& clock = Clock::system());

  BaseAgentService(const BaseAgentService&) = delete;
  BaseAgentService& operator=(const BaseAgentService&) = delete;

  // From the cache, else the repository (then cached). The repository's
  // error unchanged ("failed to find base agent: ...").
  Result<model::BaseAgent> get_by_id(const ContextPtr& ctx, const Uuid& id);
  // The repository's order (default first, then type, then name); no cache.
  Result<std::vector<model::BaseAgent>> list(const ContextPtr& ctx) const;
  // CLI path empty: the plug-in's default program for the type; max tokens
  // 0 -> 4096, time-out 0 -> 30. A type no plug-in has is Invalid
  // "unsupported agent type: <type>" (a run could never start on it). An
  // apiUrl that token_url_fault refuses is Invalid "invalid apiUrl: <why>".
  Result<model::BaseAgent> create(const ContextPtr& ctx, const CreateBaseAgentRequest& req);
  // Changes only what the request gives; a type no plug-in has is refused
  // as by create, and changes nothing. An apiUrl of another origin
  // (scheme, host or port) without an apiToken clears the stored token, so
  // it never goes to a host it was not given for. An apiUrl given, or kept
  // beside a token given, that token_url_fault refuses is Invalid "invalid
  // apiUrl: <why>" and changes nothing.
  Result<model::BaseAgent> update(const ContextPtr& ctx, const Uuid& id, const UpdateBaseAgentRequest& req);
  // Conflict kErrBaseAgentInUse with the roles' names while agent roles
  // name it; nothing is deleted then.
  Status remove(const ContextPtr& ctx, const Uuid& id);
  // Whether the base agent's CLI can be started as a run would start it: a
  // path as it stands, a bare name on PATH.
  bool cli_found(const model::BaseAgent& agent) const;
  // The adapter's health check, run on the calling thread; "unsupported
  // agent type" when no plug-in has the base agent's type.
  Status test_connection(const ContextPtr& ctx, const Uuid& id) const;
  // The registered plug-ins, in the registry's order.
  std::vector<BaseAgentTypeInfo> get_types() const;
  // NotFound "base agent not found" for an unreadable id; empties the cache.
  Status set_default(const ContextPtr& ctx, const Uuid& id);
  // The id is not checked; empties the cache.
  Status clear_default(const ContextPtr& ctx, const Uuid& id);

 private:
  const repo::BaseAgentRepository& repo_;
  const AdapterRegistry& registry_;
  const Clock& clock_;

  Status check_type(const std::string& type) const;

  ReadThroughCache<Uuid, model::BaseAgent> cache_;
};

}  // namespace orbana::agent
