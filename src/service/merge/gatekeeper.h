#pragma once
// The merge gate: whether a thread's work may be merged, decided afresh on
// every check from the graded issue lines of the thread's reviews (P1 must
// fix, P2 should fix, P3 minor).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/uuid.h"
#include "repo/artifact_repository.h"
#include "repo/review_repository.h"
#include "repo/thread_repository.h"

namespace orbana::merge {

// "P1", "P2", "P3".
using ReviewGrade = std::string;
// "block", "allow", "conditional".
using MergeDecision = std::string;

struct Issue {
  std::string id{};
  ReviewGrade grade{};
  std::string description{};
  std::string file{};
  std::int64_t line = 0;
  std::string status{};  // "open" for every parsed issue
};
// Keys id, grade, description, file, line, status.
Json to_json(const Issue& issue);

struct CheckResult {
  MergeDecision decision{};
  std::string summary{};
  std::int64_t p1_issues = 0;
  std::int64_t p2_issues = 0;
  std::int64_t p3_issues = 0;
  std::int64_t resolved_p1 = 0;
  std::int64_t resolved_p2 = 0;
  std::vector<Issue> unresolved{};             // the P1 issues
  std::vector<std::string> recommendations{};
};
// Keys decision, summary, p1Issues, p2Issues, p3Issues, resolvedP1,
// resolvedP2, unresolved, recommendations (both lists [] when empty).
Json to_json(const CheckResult& result);

// The issue lines of one review, in line order. A line counts when, trimmed
// of white space, it opens with "P1:", "P2:" or "P3:" (or the grade and a
// full-width colon); the description is the rest of the line as it is.
std::vector<Issue> parse_review_issues(std::string_view content);

class Gatekeeper {
 public:
  Gatekeeper(const repo::ReviewRepository& reviews, const repo::ArtifactRepository& artifacts,
             const repo::ThreadRepository& threads)
      : reviews_(reviews), artifacts_(artifacts), threads_(threads) {}

  // "failed to get reviews: <cause>" is the only failure.
  Result<CheckResult> check_merge(const ContextPtr& ctx, const Uuid& thread_id) const;

 private:
  const repo::ReviewRepository& reviews_;
  // Kept for the wiring; decisions read reviews only.
  const repo::ArtifactRepository& artifacts_;
  const repo::ThreadRepository& threads_;
};

}  // namespace orbana::merge
