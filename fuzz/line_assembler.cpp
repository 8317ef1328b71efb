// Putting a long Claude CLI event line back together from the pieces the
// child session hands over (claude_code::LineAssembler), the pieces of
// random size. Whatever the pieces, the line comes out the same as from
// one piece; kept whole, it is the pieces joined; with the closing result's
// text dropped, a line that is JSON stays JSON with the same members, its
// top-level "result" either as it was or "", and a line that is JSON but
// no object reads the same.

#include <string>

#include "fuzz_support.h"
#include "service/agent/plugins/claude_code/stream_parser.h"

using orbana::Json;
using orbana::fuzz::Input;
using orbana::fuzz::Splitter;
using orbana::agent::claude_code::LineAssembler;

namespace {

std::string assemble(std::string_view line, bool drop_result, std::uint32_t seed, std::size_t max_piece) {
  LineAssembler assembler(drop_result);
  Splitter pieces(seed);
  while (true) {
    const std::size_t n = std::min(line.size(), pieces.next(max_piece));
    if (n == line.size()) return assembler.finish(line);
    assembler.add(line.substr(0, n));
    line.remove_prefix(n);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(orbana::fuzz::as_text(data, size));
  const std::size_t max_piece = in.byte() % 16 + 1;
  const std::uint32_t seed = in.u16();
  const std::string_view line = in.rest();

  FUZZ_CHECK(assemble(line, false, seed, max_piece) == line);
  const std::string kept = assemble(line, true, seed, max_piece);
  FUZZ_CHECK(kept == assemble(line, true, seed + 1, 1 + max_piece / 2));
  FUZZ_CHECK(kept == assemble(line, true, 0, line.size() + 1));

  const Json original = Json::parse(line, nullptr, false);
  if (original.is_discarded()) return 0;
  if (!original.is_object()) {
    FUZZ_CHECK(Json::parse(kept, nullptr, false) == original);
    return 0;
  }
  const Json read = Json::parse(kept, nullptr, false);
  FUZZ_CHECK(read.is_object() && read.size() == original.size());
  for (const auto& [key, value] : original.items()) {
    FUZZ_CHECK(read.contains(key));
    if (key == "result") {
      FUZZ_CHECK(read[key] == value || read[key] == "");
    } else {
      FUZZ_CHECK(read[key] == value);
    }
  }
  return 0;
}
