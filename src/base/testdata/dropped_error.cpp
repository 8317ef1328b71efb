// Compiled, never linked, by the base module's must-use tests. With
// DROP_STATUS or DROP_RESULT it drops that error on the floor, which must
// not compile; with neither it is valid, so a failure of the others comes
// from the dropped error and nothing else.
#include "base/error.h"

namespace orbana {

Status save();
Result<int> count();

void caller() {
#if defined(DROP_STATUS)
  save();
#elif defined(DROP_RESULT)
  count();
#else
  ignore_error(save(), "the valid half of the check");
  ignore_error(count(), "the valid half of the check");
#endif
}

}  // namespace orbana
