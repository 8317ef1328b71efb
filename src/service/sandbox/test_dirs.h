#pragma once
// Temp folders with files for the sandbox tests.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/test_env.h"

namespace orbana::sandbox::testing {

using ::orbana::testing_support::TempDir;

}  // namespace orbana::sandbox::testing
