/*
 * Defines the shared name-conflict error and instantiates the Markdown asset service template for
 * commands.
 */
#include "service/command/service.h"

namespace orbana::command {

const Error& ErrCommandNameExists() {
  static const Error e(ErrorKind::Conflict, "command name already exists");
  return e;
}

}  // namespace orbana::command

template class orbana::markdown_asset::Service<orbana::command::CommandKind>;
