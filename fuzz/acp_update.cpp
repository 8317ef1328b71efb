// An ACP session update to chunks: at most one chunk, well formed; a
// failure names the part that failed. The question helpers take any input.

#include "chunk_checks.h"
#include "quiet_log.h"
#include "service/agent/plugins/open_code/acp_update.h"

using namespace orbana::agent::open_code;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  orbana::fuzz::silence_logging();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto doc = orbana::parse_json(orbana::fuzz::as_text(data, size));
  if (!doc) return 0;
  const auto chunks = parse_acp_session_update(*doc, orbana::fuzz::quiet_logger());
  if (!chunks) {
    FUZZ_CHECK(chunks.error().message().starts_with("ACP: parse "));
  } else {
    FUZZ_CHECK(chunks->size() <= 1);
    orbana::fuzz::check_chunks(*chunks);
  }

  if (doc->is_object()) {
    const auto raw = doc->find("rawInput");
    const orbana::Json* input = raw == doc->end() ? nullptr : &*raw;
    const auto text_of = [&](const char* key) {
      const auto it = doc->find(key);
      return it != doc->end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    const std::string title = text_of("title");
    const std::string kind = text_of("kind");
    // Lower-casing whatever precedes it never hides the marker.
    FUZZ_CHECK(is_question_tool_call(title + "AskUserQuestion", kind, input));
    for (const auto& q : parse_questions_from_input(input)) {
      FUZZ_CHECK(orbana::is_valid_utf8(q.header));
      FUZZ_CHECK(orbana::is_valid_utf8(q.question));
    }
    // A question list only comes from an object input with a "questions" member.
    if (!input || !input->is_object() || !input->contains("questions")) {
      FUZZ_CHECK(parse_questions_from_input(input).empty());
    }
  }
  return 0;
}
