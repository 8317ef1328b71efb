#pragma once
// The /commands routes and a role's commands under /agents (see
// command_family_handler.h for what the three Markdown kinds share).

#include "api/command_family_handler.h"
#include "service/command/service.h"

namespace orbana::api {

class CommandHandler : public MarkdownAssetHandler<command::CommandKind> {
 public:
  // `storage_path` is the commands folder the service writes to, `max_size`
  // command.upload_max_size in bytes.
  CommandHandler(const command::Service& service, std::string storage_path, std::int64_t max_size);
};

}  // namespace orbana::api
