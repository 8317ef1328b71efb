/*
 * Supplies the route names, JSON keys and error texts with which the shared MarkdownAssetHandler
 * serves rules; the class adds no request handling here.
 */
#include "api/rule_handler.h"

namespace orbana::api {

namespace {
// Has static storage, so it outlives any handler built from it.
constexpr MarkdownAssetRoutes kRuleRoutes{
    .group = "/rules",
    .plural = "rules",
    .target_param = "rule_id",
    .invalid_target = kInvalidRuleId,
    .skills_invalid_id = kInvalidId,
    .not_found = "rule not found",
    .name_taken = "规约名称已存在",
    .create_record = "CreateRuleRequest",
    .update_record = "UpdateRuleRequest",
    .agent_bind_record = "BindRuleRequest",
    .agent_ids_field = "RuleIDs",
    .agent_ids_key = "ruleIds",
    .skills_bind_record = "",
};
}  // namespace

RuleHandler::RuleHandler(const rule::Service& service, std::string storage_path, std::int64_t max_size)
    : MarkdownAssetHandler(service, std::move(storage_path), max_size, kRuleRoutes) {}

}  // namespace orbana::api
