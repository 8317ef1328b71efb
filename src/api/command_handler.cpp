/*
 * Supplies the paths, record names and error texts with which the shared Markdown handler serves
 * commands; the constructor only passes them on.
 */
#include "api/command_handler.h"

namespace orbana::api {

namespace {
// content_required is not set and stays false, so a command can be created from a name alone.
constexpr MarkdownAssetRoutes kCommandRoutes{
    .group = "/commands",
    .plural = "commands",
    .target_param = "command_id",
    .invalid_target = kInvalidCommandId,
    .skills_invalid_id = kInvalidId,
    .not_found = "command not found",
    .name_taken = "命令名称已存在",
    .create_record = "CreateCommandRequest",
    .update_record = "UpdateCommandRequest",
    .agent_bind_record = "BindCommandRequest",
    .agent_ids_field = "CommandIDs",
    .agent_ids_key = "commandIds",
    .skills_bind_record = "BindSkillsToCommandRequest",
};
}  // namespace

CommandHandler::CommandHandler(const command::Service& service, std::string storage_path, std::int64_t max_size)
    : MarkdownAssetHandler(service, std::move(storage_path), max_size, kCommandRoutes) {}

}  // namespace orbana::api
