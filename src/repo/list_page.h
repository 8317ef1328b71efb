#pragma once
// One page of a paged catalogue list and the number of all matching rows.

#include <cstdint>
#include <vector>

namespace orbana::repo {

template <class T>
struct ListPage {
  std::vector<T> items;  // empty, never missing, when nothing matches
  std::int64_t total = 0;
};

}  // namespace orbana::repo
