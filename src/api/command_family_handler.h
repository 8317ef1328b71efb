#pragma once
// The routes shared by the three Markdown asset kinds (commands, rules,
// subagents): the kind's own group for the assets and, for commands and
// subagents, their skill bindings; and the shared "/agents" group for one
// agent role's bindings of the kind. command_handler.h, rule_handler.h and
// subagent_handler.h instantiate it with the kind's texts.
//
// Every route checks its path ids first, then binds its body or query, then
// calls the service once. Only Get answers 404; a taken name on Create and
// a bound asset's Delete answer 409; any other service failure answers 500
// with its text.
//
// The handler holds references only and no mutable state: requests run in
// parallel, and the service decides what concurrent calls do to one asset.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api/api_common.h"
#include "base/context.h"
#include "base/json.h"
#include "base/uuid.h"
#include "http/binding.h"
#include "http/router.h"
#include "service/markdownasset/service.h"

namespace orbana::api {

// The texts and names one kind's routes use.
struct MarkdownAssetRoutes {
  std::string_view group;             // "/commands"
  std::string_view plural;            // "commands": the "/agents/:id/<plural>" path and the bound-list key
  std::string_view target_param;      // "command_id"
  std::string_view invalid_target;    // "invalid command id"
  std::string_view skills_invalid_id; // the 400 text of a bad ":id" on the skill routes
  std::string_view not_found;         // "command not found"
  std::string_view name_taken;        // the 409 text
  std::string_view create_record;     // "CreateCommandRequest"
  std::string_view update_record;     // "UpdateCommandRequest"
  std::string_view agent_bind_record; // "BindCommandRequest"
  std::string_view agent_ids_field;   // "CommandIDs"
  std::string_view agent_ids_key;     // "commandIds"
  std::string_view skills_bind_record;// "BindSkillsToCommandRequest"
  bool content_required = false;      // subagents must come with content
};

// A list of ids to bind; absent or null is refused, an empty list clears.
struct IdListRequest {
  std::vector<Uuid> ids;
};

template <class Kind>
class MarkdownAssetHandler {
 public:
  using Service = markdown_asset::Service<Kind>;

  MarkdownAssetHandler(const Service& service, std::string storage_path, std::int64_t max_size,
                       const MarkdownAssetRoutes& routes)
      : service_(service),
        storage_path_(std::move(storage_path)),
        max_size_(max_size),
        r_(routes),
        create_binding_(std::string(routes.create_record),
                        {{"Name", "name", &markdown_asset::CreateRequest::name, http::kRequired},
                         {"Description", "description", &markdown_asset::CreateRequest::description},
                         routes.content_required
                             ? http::Binding<markdown_asset::CreateRequest>::Field(
                                   "Content", "content", &markdown_asset::CreateRequest::content, http::kRequired)
                             : http::Binding<markdown_asset::CreateRequest>::Field(
                                   "Content", "content", &markdown_asset::CreateRequest::content)}),
        update_binding_(std::string(routes.update_record),
                        {{"Description", "description", &markdown_asset::UpdateRequest::description},
                         {"Content", "content", &markdown_asset::UpdateRequest::content}}),
        agent_bind_binding_(std::string(routes.agent_bind_record),
                            {{std::string(routes.agent_ids_field), std::string(routes.agent_ids_key),
                              &IdListRequest::ids, http::kRequired}}),
        skills_bind_binding_(std::string(routes.skills_bind_record),
                             {{"SkillIDs", "skillIds", &IdListRequest::ids, http::kRequired}}) {}

  MarkdownAssetHandler(const MarkdownAssetHandler&) = delete;
  MarkdownAssetHandler& operator=(const MarkdownAssetHandler&) = delete;

  const std::string& storage_path() const { return storage_path_; }
  // Contents arrive as JSON text, so no route applies it.
  std::int64_t max_size() const { return max_size_; }

  // Opens the kind's group and its routes under "/agents" on the /api/v1
  // group. The handler must outlive the router.
  void register_routes(http::RouteGroup& api) {
    auto g = api.group(r_.group);
    g.get("", [this](http::RequestContext& c) { list(c); });
    g.post("", [this](http::RequestContext& c) { create(c); });
    g.get("/:id", [this](http::RequestContext& c) { get(c); });
    g.put("/:id", [this](http::RequestContext& c) { update(c); });
    g.del("/:id", [this](http::RequestContext& c) { remove(c); });
    if constexpr (Kind::kHasSkills) {
      g.get("/:id/skills", [this](http::RequestContext& c) { get_skills(c); });
      g.post("/:id/skills", [this](http::RequestContext& c) { bind_skills(c); });
      g.del("/:id/skills/:skill_id", [this](http::RequestContext& c) { unbind_skill(c); });
    }
    auto agents = api.group("/agents");
    const std::string bound = "/:id/" + std::string(r_.plural);
    agents.get(bound, [this](http::RequestContext& c) { get_agent_assets(c); });
    agents.post(bound, [this](http::RequestContext& c) { bind_to_agent(c); });
    agents.del(bound + "/:" + std::string(r_.target_param), [this](http::RequestContext& c) { unbind_from_agent(c); });
  }

  void list(http::RequestContext& ctx) {
    auto q = page_query(ctx);
    if (!q) return;
    typename Kind::ListQuery query{};
    query.search = q->search;
    query.page = q->page;
    query.page_size = q->page_size;
    // The rows of the page are small; their contents, each up to its
    // bound, are read from their files a page at a time as the answer goes.
    auto page = service_.list_rows(ctx.context(), query);
    if (!page) return reply_service_error(ctx, page.error());
    using Record = typename Service::Record;
    auto rows = std::make_shared<const std::vector<Record>>(std::move(page->items));
    std::vector<Uuid> ids;
    for (const auto& r : *rows) ids.push_back(r.id);
    reply_ok_paged<Record>(
        ctx, std::move(ids),
        [rows, svc = &service_](std::span<const Uuid> part) -> Result<std::vector<Record>> {
          std::vector<Record> out;
          for (const Uuid& id : part) {
            for (const auto& r : *rows) {
              if (r.id != id) continue;
              out.push_back(svc->with_content(r));
              break;
            }
          }
          return out;
        },
        around_paged_list(page->total, *q));
  }

  void create(http::RequestContext& ctx) {
    auto body = bind_body(ctx, create_binding_);
    if (!body) return;
    if (!markdown_asset::is_valid_name(body->name)) {
      return reply_error(ctx, 400, markdown_asset::kNameRuleMessage);
    }
    auto created = service_.create(ctx.context(), *body);
    if (!created) {
      if (created.error().message() == Kind::name_exists().message()) return reply_error(ctx, 409, r_.name_taken);
      return reply_service_error(ctx, created.error());
    }
    reply_created(ctx, record_json(*created));
  }

  void get(http::RequestContext& ctx) {
    auto id = path_uuid(ctx, "id");
    if (!id) return;
    auto found = service_.get(ctx.context(), *id);
    if (!found) return reply_error(ctx, 404, r_.not_found);
    reply_ok(ctx, record_json(*found));
  }

  void update(http::RequestContext& ctx) {
    auto id = path_uuid(ctx, "id");
    if (!id) return;
    auto body = bind_body(ctx, update_binding_);
    if (!body) return;
    auto updated = service_.update(ctx.context(), *body, *id);
    if (!updated) return reply_service_error(ctx, updated.error());
    reply_ok(ctx, record_json(*updated));
  }

  void remove(http::RequestContext& ctx) {
    auto id = path_uuid(ctx, "id");
    if (!id) return;
    if (auto st = service_.remove(ctx.context(), *id); !st) return reply_delete_error(ctx, st.error());
    reply_no_content(ctx);
  }

  void get_skills(http::RequestContext& ctx) {
    auto id = path_uuid(ctx, "id", r_.skills_invalid_id);
    if (!id) return;
    auto skills = service_.get_skills(ctx.context(), *id);
    if (!skills) return reply_service_error(ctx, skills.error());
    reply_ok(ctx, bound_list("skills", records_json(*skills)));
  }

  void bind_skills(http::RequestContext& ctx) {
    auto id = path_uuid(ctx, "id", r_.skills_invalid_id);
    if (!id) return;
    auto body = bind_body(ctx, skills_bind_binding_);
    if (!body || !list_within(ctx, "skillIds", body->ids.size())) return;
    if (auto st = service_.bind_skills(ctx.context(), body->ids, *id); !st) {
      return reply_service_error(ctx, st.error());
    }
    reply_no_content(ctx);
  }

  void unbind_skill(http::RequestContext& ctx) {
    auto id = path_uuid(ctx, "id", r_.skills_invalid_id);
    if (!id) return;
    auto skill_id = path_uuid(ctx, "skill_id", kInvalidSkillId);
    if (!skill_id) return;
    if (auto st = service_.unbind_skill(ctx.context(), *id, *skill_id); !st) {
      return reply_service_error(ctx, st.error());
    }
    reply_no_content(ctx);
  }

  void get_agent_assets(http::RequestContext& ctx) {
    auto agent_id = path_uuid(ctx, "id", kInvalidAgentId);
    if (!agent_id) return;
    auto assets = service_.get_agent_assets(ctx.context(), *agent_id);
    if (!assets) return reply_service_error(ctx, assets.error());
    reply_ok(ctx, bound_list(r_.plural, records_json(*assets)));
  }

  void bind_to_agent(http::RequestContext& ctx) {
    auto agent_id = path_uuid(ctx, "id", kInvalidAgentId);
    if (!agent_id) return;
    auto body = bind_body(ctx, agent_bind_binding_);
    if (!body || !list_within(ctx, r_.agent_ids_key, body->ids.size())) return;
    if (auto st = service_.bind_to_agent(ctx.context(), body->ids, *agent_id); !st) {
      return reply_service_error(ctx, st.error());
    }
    reply_no_content(ctx);
  }

  void unbind_from_agent(http::RequestContext& ctx) {
    auto agent_id = path_uuid(ctx, "id", kInvalidAgentId);
    if (!agent_id) return;
    auto target = path_uuid(ctx, r_.target_param, r_.invalid_target);
    if (!target) return;
    if (auto st = service_.unbind_from_agent(ctx.context(), *agent_id, *target); !st) {
      return reply_service_error(ctx, st.error());
    }
    reply_no_content(ctx);
  }

 private:
  template <class T>
  static Json records_json(const std::vector<T>& records) {
    Json out = Json::array();
    for (const auto& r : records) out.push_back(record_json(r));
    return out;
  }
  // Found by argument-dependent lookup where the template is instantiated,
  // after the kind's model header.
  template <class T>
  static Json record_json(const T& r) {
    using model::to_json;
    return to_json(r);
  }
  static Json bound_list(std::string_view key, Json items) {
    Json out = Json::object();
    const auto count = static_cast<std::int64_t>(items.size());
    out[std::string(key)] = std::move(items);
    out["count"] = count;
    return out;
  }

  const Service& service_;
  std::string storage_path_;
  std::int64_t max_size_;
  MarkdownAssetRoutes r_;
  http::Binding<markdown_asset::CreateRequest> create_binding_;
  http::Binding<markdown_asset::UpdateRequest> update_binding_;
  http::Binding<IdListRequest> agent_bind_binding_;
  http::Binding<IdListRequest> skills_bind_binding_;
};

}  // namespace orbana::api
