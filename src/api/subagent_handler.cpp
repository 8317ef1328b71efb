/*
 * Turns the shared Markdown asset handler into the one for subagents by passing it a constant
 * table of paths, field names and error texts; no request is handled here.
 */
#include "api/subagent_handler.h"

namespace orbana::api {

namespace {
// At namespace scope the table lasts as long as the program, so it outlives any handler built on
// it.
constexpr MarkdownAssetRoutes kSubagentRoutes{
    .group = "/subagents",
    .plural = "subagents",
    .target_param = "subagent_id",
    .invalid_target = kInvalidSubagentId,
    .skills_invalid_id = kInvalidSubagentId,
    .not_found = "subagent not found",
    .name_taken = "subagent name already exists",
    .create_record = "CreateSubagentRequest",
    .update_record = "UpdateSubagentRequest",
    .agent_bind_record = "BindSubagentRequest",
    .agent_ids_field = "SubagentIDs",
    .agent_ids_key = "subagentIds",
    .skills_bind_record = "BindSkillsToSubagentRequest",
    .content_required = true,
};
}  // namespace

SubagentHandler::SubagentHandler(const subagent::Service& service, std::string storage_path, std::int64_t upload_max)
    : MarkdownAssetHandler(service, std::move(storage_path), upload_max, kSubagentRoutes) {}

}  // namespace orbana::api
