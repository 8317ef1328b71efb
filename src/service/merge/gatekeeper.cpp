/*
 * Turns the text of a thread's reviews into a merge verdict. check_merge loads the reviews, has
 * parse_review_issues cut each one into graded issues, counts them by grade and picks the decision
 * from the P1 and P2 totals alone. Nothing is kept between calls, and the to_json pair writes the
 * result out with its issues nested inside.
 */
#include "service/merge/gatekeeper.h"

#include <utility>

#include "base/utf8.h"

namespace orbana::merge {

namespace {

constexpr std::string_view kFullWidthColon = "\xEF\xBC\x9A";  // U+FF1A

// The line without the grade's marker, when it opens with one.
bool strip_grade(std::string_view line, std::string_view grade, std::string& description) {
  const std::string ascii = std::string(grade) + ":";
  const std::string wide = std::string(grade) + std::string(kFullWidthColon);
  // The colon is part of the match, so "P1 missing colon" and "P10: x" are refused, and
  // description is then left untouched.
  if (!line.starts_with(ascii) && !line.starts_with(wide)) return false;
  if (line.starts_with(ascii)) line.remove_prefix(ascii.size());
  // Tested on what the line above left, so an ASCII marker followed at once by a full-width one
  // loses both. A space after the colon stays in the description.
  if (line.starts_with(wide)) line.remove_prefix(wide.size());
  description = std::string(line);
  return true;
}

}  // namespace

Json to_json(const Issue& issue) {
  Json j = Json::object();
  j["id"] = issue.id;
  j["grade"] = issue.grade;
  j["description"] = issue.description;
  j["file"] = issue.file;
  j["line"] = issue.line;
  j["status"] = issue.status;
  return j;
}

Json to_json(const CheckResult& result) {
  Json unresolved = Json::array();
  for (const auto& issue : result.unresolved) unresolved.push_back(to_json(issue));
  Json j = Json::object();
  j["decision"] = result.decision;
  j["summary"] = result.summary;
  j["p1Issues"] = result.p1_issues;
  j["p2Issues"] = result.p2_issues;
  j["p3Issues"] = result.p3_issues;
  j["resolvedP1"] = result.resolved_p1;
  j["resolvedP2"] = result.resolved_p2;
  j["unresolved"] = std::move(unresolved);
  j["recommendations"] = to_json_array(result.recommendations);
  return j;
}

std::vector<Issue> parse_review_issues(std::string_view content) {
  std::vector<Issue> issues;
  while (true) {
    const std::size_t nl = content.find('\n');
    const std::string_view line = trim_space(content.substr(0, nl));
    for (std::string_view grade : {"P1", "P2", "P3"}) {
      std::string description;
      if (strip_grade(line, grade, description)) {
        issues.push_back({"", std::string(grade), std::move(description), "", 0, "open"});
        break;
      }
    }
    // Checked after the line is parsed, so a last line without a newline still counts; empty
    // content is one empty line and yields nothing.
    if (nl == std::string_view::npos) break;
    content.remove_prefix(nl + 1);
  }
  return issues;
}

Result<CheckResult> Gatekeeper::check_merge(const ContextPtr& ctx, const Uuid& thread_id) const {
  auto reviews = reviews_.find_by_thread_id(ctx, thread_id);
  if (!reviews) return fail_wrap("failed to get reviews", reviews.error());

  CheckResult result;
  for (const auto& review : *reviews) {
    for (auto& issue : parse_review_issues(review.content)) {
      if (issue.grade == "P1") {
        ++result.p1_issues;
        // Only P1 issues are kept whole; the others are just counted.
        result.unresolved.push_back(std::move(issue));
      } else if (issue.grade == "P2") {
        ++result.p2_issues;
      } else {
        ++result.p3_issues;
      }
    }
  }

  // P1 is tested first, so a single one blocks whatever the P2 count. Without any, 3 P2 issues
  // still allow and a fourth makes the decision conditional; P3 issues do not weigh in.
  if (result.p1_issues > 0) {
    result.decision = "block";
    result.summary = "存在 " + std::to_string(result.p1_issues) + " 个未解决的 P1 问题，阻止合并";
    result.recommendations = {"请优先修复所有 P1 级别的问题"};
  } else if (result.p2_issues < 4) {
    result.decision = "allow";
    result.summary = "评审通过，允许合并";
  } else {
    result.decision = "conditional";
    result.summary = "存在 " + std::to_string(result.p2_issues) + " 个未解决的 P2 问题，建议修复后合并";
    result.recommendations = {"建议修复主要的 P2 问题以提高代码质量"};
  }
  return result;
}

}  // namespace orbana::merge
