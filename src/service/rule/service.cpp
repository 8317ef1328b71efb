/*
 * Defines the shared name conflict error and instantiates the common asset service for rules.
 */
#include "service/rule/service.h"

namespace orbana::rule {

const Error& ErrRuleNameExists() {
  static const Error e(ErrorKind::Conflict, "rule name already exists");
  return e;
}

}  // namespace orbana::rule

template class orbana::markdown_asset::Service<orbana::rule::RuleKind>;
