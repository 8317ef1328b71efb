// One line of the Claude CLI's stream-json output to chunks, streaming and
// not: never fails, a line that is not a JSON object gives nothing, every
// chunk is well formed, and a streaming run takes from a full assistant
// message only its questions.

#include "chunk_checks.h"
#include "quiet_log.h"
#include "service/agent/plugins/claude_code/stream_parser.h"

using orbana::agent::claude_code::parse_stream_json_line;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  orbana::fuzz::silence_logging();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line = orbana::fuzz::as_text(data, size);
  const auto doc = orbana::parse_json(line);
  const bool object = doc && doc->is_object();
  for (const bool streaming : {false, true}) {
    const auto chunks = parse_stream_json_line(line, streaming, orbana::fuzz::quiet_logger());
    if (!object) FUZZ_CHECK(chunks.empty());
    orbana::fuzz::check_chunks(chunks);
    if (streaming && object) {
      const auto type = doc->find("type");
      if (type != doc->end() && *type == "assistant") {
        for (const auto& c : chunks) FUZZ_CHECK(c.type == orbana::agent::kChunkQuestion);
      }
    }
  }
  return 0;
}
