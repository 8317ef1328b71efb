#pragma once
// The /rules routes and a role's rules under /agents (see
// command_family_handler.h for what the three Markdown kinds share). Rules
// have no skill bindings.

#include "api/command_family_handler.h"
#include "service/rule/service.h"

namespace orbana::api {

class RuleHandler : public MarkdownAssetHandler<rule::RuleKind> {
 public:
  // `storage_path` is the rules folder the service writes to, `max_size`
  // rule.upload_max_size in bytes.
  RuleHandler(const rule::Service& service, std::string storage_path, std::int64_t max_size);
};

}  // namespace orbana::api
