// The merge gate's reading of review text: the issues agree with a plain
// reading of the rule (each line, trimmed of white space, that opens with
// "P1", "P2" or "P3" and an ASCII or full-width colon is one issue of that
// grade, described by the rest of the trimmed line), in line order. A
// review written from carved descriptions reads back to them.

#include "fuzz_support.h"
#include "service/merge/gatekeeper.h"

using orbana::fuzz::Input;
namespace merge = orbana::merge;

namespace {

struct Want {
  std::string grade, description;
};

std::vector<Want> model(std::string_view text) {
  std::vector<Want> out;
  for (;;) {
    const std::size_t nl = text.find('\n');
    const std::string_view line = orbana::trim_space(text.substr(0, nl));
    if (line.size() >= 2 && line[0] == 'P' && line[1] >= '1' && line[1] <= '3') {
      // An ASCII marker may be followed by the full-width one, which goes
      // too ("P1:P1：x" is "x"), as the system this one replaces read it.
      const std::string grade(line.substr(0, 2));
      std::string_view rest = line;
      bool marked = false;
      for (const std::string marker : {grade + ":", grade + "\xEF\xBC\x9A"}) {
        if (rest.starts_with(marker)) {
          rest.remove_prefix(marker.size());
          marked = true;
        }
      }
      if (marked) out.push_back({grade, std::string(rest)});
    }
    if (nl == std::string_view::npos) return out;
    text.remove_prefix(nl + 1);
  }
}

void check(std::string_view text, const std::vector<Want>& want) {
  const auto got = merge::parse_review_issues(text);
  FUZZ_CHECK(got.size() == want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    FUZZ_CHECK(got[i].grade == want[i].grade);
    FUZZ_CHECK(got[i].description == want[i].description);
    FUZZ_CHECK(got[i].status == "open" && got[i].id.empty() && got[i].file.empty() && got[i].line == 0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = orbana::fuzz::as_text(data, size);
  check(text, model(text));

  // Issue lines between prose, descriptions carved from the input (no line
  // breaks, no white space at their ends, which trimming would take).
  Input in(text);
  std::string review = "## Review\n\nSome prose.\n";
  std::vector<Want> want;
  for (std::size_t n = in.byte() % 6; n > 0; --n) {
    const std::string grade = "P" + std::to_string(1 + in.byte() % 3);
    std::string d;
    for (std::size_t k = in.byte() % 20; k > 0; --k) {
      const char c = static_cast<char>(in.byte());
      if (c != '\n') d += c;
    }
    d = std::string(orbana::trim_space(d));
    if (d.starts_with('P')) d.insert(0, "x");  // a second marker would go with the first
    const bool wide = in.byte() & 1;
    review += std::string(in.byte() % 3, ' ') + grade + (wide ? "\xEF\xBC\x9A" : ":") + d + "\r\n";
    want.push_back({grade, std::string(orbana::trim_space(d))});
    review += "- not an issue: P4: x\n";
  }
  check(review, want);
  return 0;
}
