#include "service/market/cron.h"

#include <re2/re2.h>

namespace orbana::market {

namespace {

// One pattern for the whole text, field by field: minute, hour, day of
// month, month, weekday.
constexpr const char* kCronPattern =
    R"((\*|([0-5]?[0-9])|(\*/[0-9]+)|([0-5]?[0-9]-[0-5]?[0-9])|([0-5]?[0-9](,[0-5]?[0-9])*)) )"
    R"((\*|([0-9]|1[0-9]|2[0-3])|(\*/[0-9]+)|([0-9]-[0-9]|1[0-9]-1[0-9]|2[0-3]-[0-9])|([0-9](,[0-9])*)) )"
    R"((\*|([1-9]|[12][0-9]|3[01])|(\*/[0-9]+)|([1-9]-[1-9]|[12][0-9]-[0-9]|3[01]-[0-9])) )"
    R"((\*|([1-9]|1[0-2])|(\*/[0-9]+)|([1-9]-[1-9]|1[0-2]-[0-9])) )"
    R"((\*|([0-6])|(\*/[0-9]+)|([0-6]-[0-6])))";

const re2::RE2& cron_re() {
  static const re2::RE2 re(kCronPattern);
  return re;
}

}  // namespace

bool validate_cron(std::string_view text) { return re2::RE2::FullMatch(text, cron_re()); }

}  // namespace orbana::market
