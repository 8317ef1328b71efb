#pragma once
// Changing the process environment for one test scope.

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace orbana::testing_support {

// Sets TZ for one scope and puts the previous value back. The environment
// is the process's: tests using it must not run side by side in threads.
class ScopedTz {
 public:
  explicit ScopedTz(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ScopedTz() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  ScopedTz(const ScopedTz&) = delete;
  ScopedTz& operator=(const ScopedTz&) = delete;

 private:
  std::optional<std::string> old_;
};

}  // namespace orbana::testing_support
