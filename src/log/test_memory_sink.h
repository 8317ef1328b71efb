#pragma once
// For tests: a log sink that keeps every entry in memory, so a test can read
// what a component logged without a file.

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "log/sink.h"

namespace orbana::log::testing {

class MemorySink final : public Sink {
 public:
  Status write(std::string_view entry) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(entry);
    return {};
  }

  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Everything logged so far, entries one after another.
  std::string text() const {
    std::string out;
    for (const auto& line : lines()) out += line;
    return out;
  }
  // The entries so far, leaving the sink empty.
  std::vector<std::string> take() {
    std::lock_guard lock(mu_);
    return std::exchange(lines_, {});
  }
  std::size_t count(std::string_view needle) const {
    std::size_t n = 0;
    for (const auto& line : lines()) {
      if (line.find(needle) != std::string::npos) ++n;
    }
    return n;
  }
  // Entries of a JSON logger, parsed; an entry that is not JSON shows up as
  // its raw text, so a test looking for fields fails on it visibly.
  std::vector<Json> entries() const {
    std::vector<Json> out;
    for (const auto& line : lines()) {
      auto parsed = parse_json(line);
      out.push_back(parsed ? std::move(*parsed) : Json(line));
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace orbana::log::testing
