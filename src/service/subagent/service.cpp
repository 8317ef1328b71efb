/*
 * Instantiates the shared Markdown asset service for subagents and defines their name conflict
 * error.
 */
#include "service/subagent/service.h"

namespace orbana::subagent {

const Error& ErrSubagentNameExists() {
  static const Error e(ErrorKind::Conflict, "subagent name already exists");
  return e;
}

}  // namespace orbana::subagent

template class orbana::markdown_asset::Service<orbana::subagent::SubagentKind>;
