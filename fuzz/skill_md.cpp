// A skill's SKILL.md: the title and description agree with a plain reading
// of the two rules, walked here by hand over the text.
//  - Title: the first line that opens with "#" followed by white space
//    (space, tab, CR, LF, form feed; so the text may start on a later line);
//    the text from the first character after that white space to its line's
//    end, trimmed. A line whose "#" is followed by a letter or "#" is none.
//  - Description: after the first "##", white space, "Description", white
//    space holding a line break, the text from just past the last line break
//    of that white space up to the next "\n##" or the end, trimmed.
// A file written from carved texts, with a front matter block above the
// headings that names a different skill, reads back to the headings' texts:
// front matter is never read.

#include "fuzz_support.h"
#include "service/skill/skill_md.h"

using orbana::fuzz::Input;

namespace {

// The white space the heading rules skip.
bool heading_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
// The white space trimming removes.
bool trimmed_space(char c) { return heading_space(c) || c == '\v'; }

std::string trim(std::string_view s) {
  while (!s.empty() && trimmed_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && trimmed_space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

std::size_t line_end(std::string_view text, std::size_t from) {
  const std::size_t nl = text.find('\n', from);
  return nl == std::string_view::npos ? text.size() : nl;
}

std::string model_title(std::string_view text) {
  const std::size_t n = text.size();
  for (std::size_t p = 0; p < n; p = line_end(text, p) + 1) {
    if (text[p] != '#') continue;
    std::size_t j = p + 1;
    while (j < n && heading_space(text[j])) ++j;
    if (j == p + 1) continue;
    // White space to the end leaves no later heading and a title of white
    // space at most.
    return j < n ? trim(text.substr(j, line_end(text, j) - j)) : "";
  }
  return "";
}

std::string model_description(std::string_view text) {
  const std::size_t n = text.size();
  for (std::size_t p = text.find("##"); p != std::string_view::npos; p = text.find("##", p + 1)) {
    std::size_t q = p + 2;
    while (q < n && heading_space(text[q])) ++q;
    if (text.substr(q, 11) != "Description") continue;
    const std::size_t r = q + 11;
    std::size_t w = r;
    while (w < n && heading_space(text[w])) ++w;
    const std::size_t last = text.substr(r, w - r).rfind('\n');
    if (last == std::string_view::npos) continue;
    // White space to the end leaves no later heading and a description of
    // white space at most.
    const std::size_t start = r + last + 1;
    std::size_t end = text.find("\n##", start + 1);
    if (end == std::string_view::npos) end = n;
    return trim(text.substr(start, end - start));
  }
  return "";
}

// A line of text carved from the input: no line break, not starting or
// ending with white space, and (for a title) not empty.
std::string carved_line(Input& in, std::size_t max) {
  std::string out;
  for (std::size_t k = in.byte() % (max + 1); k > 0 && !in.rest().empty(); --k) {
    const char c = static_cast<char>(in.byte());
    if (c != '\n') out += c;
  }
  return trim(orbana::to_valid_utf8(out));
}

void check_written(Input& in) {
  // No "#" in the title, which could open a description heading early.
  std::string title = carved_line(in, 30);
  std::erase(title, '#');
  title = trim(title);
  if (title.empty()) title = "t";
  // Description lines; none may open a heading of its own.
  std::string description;
  for (std::size_t lines = 1 + in.byte() % 3; lines > 0; --lines) {
    std::string line = carved_line(in, 30);
    if (line.starts_with("##")) line.insert(0, "-");
    if (!description.empty()) description += in.byte() & 1 ? "\r\n" : "\n";
    description += line;
  }
  description = trim(description);
  if (description.empty()) description = "d";  // else the text below would be taken
  std::string doc;
  if (in.byte() & 1) {
    doc += "---\nname: other-" + carved_line(in, 10) + "\ndescription: not this\n---\n\n";
  }
  doc += "# " + title + (in.byte() & 1 ? "\r\n" : "\n") + "\nIntro text.\n\n";
  doc += "## Description" + std::string(in.byte() % 3, ' ') + "\n\n" + description + "\n";
  if (in.byte() & 1) doc += "## Usage\n\n# Not the title\n";
  const auto [got_title, got_description] = orbana::skill::parse_skill_md(doc);
  FUZZ_CHECK(got_title == title);
  FUZZ_CHECK(got_description == description);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = orbana::fuzz::as_text(data, size);
  const auto [title, description] = orbana::skill::parse_skill_md(text);
  // Only UTF-8 text is compared: the pattern reader behind the rules
  // matches no character at a byte that is not UTF-8, so a heading line
  // holding one is no heading there, while this plain reading takes it.
  if (orbana::is_valid_utf8(text)) {
    FUZZ_CHECK(title == model_title(text));
    FUZZ_CHECK(description == model_description(text));
  }
  // Whatever the bytes, both are trimmed pieces of the text.
  FUZZ_CHECK(title.find('\n') == std::string::npos && text.find(title) != std::string_view::npos);
  FUZZ_CHECK(text.find(description) != std::string_view::npos);
  FUZZ_CHECK(title == trim(title) && description == trim(description));
  Input in(text);
  check_written(in);
  return 0;
}
