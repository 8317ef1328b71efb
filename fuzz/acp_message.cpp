// One line of an ACP agent's output. raw_member, which hands a response's
// result on as the agent wrote it, gives for every member of a parsed
// object the text that parses to that member's value (the last one when a
// key repeats) and nothing for a key that is not there. The transport, fed
// the line, makes a call of it exactly when it has a method, with the params
// and id the line holds.

#include <string>
#include <vector>

#include "fuzz_support.h"
#include "service/agent/plugins/open_code/acp_transport.h"

using orbana::Json;
using namespace orbana::agent::open_code;

namespace {

void check_raw_members(std::string_view line, const Json& doc) {
  const bool repaired = !orbana::is_valid_utf8(line);
  for (const auto& [key, value] : doc.items()) {
    // A key that held invalid UTF-8 is known to the parsed document only in
    // its repaired spelling, which the raw text does not contain.
    if (repaired && key.find("\xEF\xBF\xBD") != std::string::npos) continue;
    const auto raw = raw_member(line, key);
    FUZZ_CHECK(raw.has_value());
    const auto reparsed = orbana::parse_json(*raw);
    FUZZ_CHECK(reparsed.has_value());
    FUZZ_CHECK(*reparsed == value);
  }
  for (const char* key : {"result", "id", "zz"}) {
    if (!doc.contains(key)) FUZZ_CHECK(!raw_member(line, key).has_value());
  }
}

void check_transport(std::string_view line, const orbana::Result<Json>& doc) {
  std::vector<AcpCall> calls;
  AcpTransport transport([](std::string) { return true; }, [&calls](const AcpCall& call) { calls.push_back(call); });
  transport.feed(line);

  const Json* method = nullptr;
  if (doc && doc->is_object()) {
    const auto it = doc->find("method");
    if (it != doc->end() && it->is_string() && !it->get_ref<const std::string&>().empty()) method = &*it;
  }
  if (!method) {
    FUZZ_CHECK(calls.empty());
    return;
  }
  FUZZ_CHECK(calls.size() == 1);
  FUZZ_CHECK(calls[0].method == method->get<std::string>());
  const auto params = doc->find("params");
  FUZZ_CHECK(calls[0].params == (params == doc->end() ? Json() : *params));
  const auto id = doc->find("id");
  if (id == doc->end() || id->is_null()) {
    FUZZ_CHECK(!calls[0].id.has_value());
  } else {
    FUZZ_CHECK(calls[0].id == *id);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line = orbana::fuzz::as_text(data, size);
  const auto doc = orbana::parse_json(line);
  if (doc && doc->is_object()) check_raw_members(line, *doc);
  // One line as the transport is fed it: no line feed inside, no carriage
  // return at the end. Only objects can make a call.
  if (doc && doc->is_object() && line.find('\n') == std::string_view::npos && !line.ends_with('\r')) {
    check_transport(line, doc);
  }
  return 0;
}
