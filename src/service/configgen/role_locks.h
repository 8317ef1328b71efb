#pragma once
// Exclusive hold of an agent role for the length of one generation.
//
//   auto held = locks.lock(role_id);  // blocks while another run holds the role

#include "base/key_locks.h"
#include "base/uuid.h"

namespace orbana::configgen {

using RoleLocks = KeyLocks<Uuid>;

}  // namespace orbana::configgen
