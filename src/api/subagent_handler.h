#pragma once
// The /subagents routes and a role's subagents under /agents (see
// command_family_handler.h for what the three Markdown kinds share). A
// subagent must come with content, and its skill routes name a bad id
// "invalid subagent id".

#include "api/command_family_handler.h"
#include "service/subagent/service.h"

namespace orbana::api {

class SubagentHandler : public MarkdownAssetHandler<subagent::SubagentKind> {
 public:
  // `storage_path` is the subagents folder the service writes to,
  // `upload_max` subagent.upload_max_size in bytes.
  SubagentHandler(const subagent::Service& service, std::string storage_path, std::int64_t upload_max);
};

}  // namespace orbana::api
