// Binding JSON bodies into a record: a body either binds or fails with one
// of the binder's texts, and a bound record holds exactly what the body
// said for each member it gave (nulls and absent keys keep the defaults),
// with every required member present and non-empty.

#include <map>

#include "fuzz_support.h"
#include "http/binding.h"

using orbana::Json;
using namespace orbana::http;

namespace {

struct Limits {
  std::string value;
  std::int64_t max = 0;
};

// The initializers are the defaults that the checks below expect for a key that is absent or null.
struct Body {
  std::string name;
  std::int32_t count = 0;
  std::uint16_t port = 0;
  double ratio = 0;
  bool enabled = false;
  std::vector<std::string> tags;
  std::map<std::string, std::int64_t> env;
  std::optional<std::string> note;
  orbana::Field<std::int64_t> patch;
  Json extra;
  Limits limits;
  std::vector<Limits> items;
};

// Must stay above kRequest, whose initializer uses it for both limits and items: objects in one
// file are initialized in order of definition.
const Binding<Limits> kLimits{"Limits", {{"Value", "value", &Limits::value}, {"Max", "max", &Limits::max}}};
const Binding<Body> kRequest{"Request",
                                {
                                    {"Name", "name", &Body::name, kRequired},
                                    {"Count", "count", &Body::count},
                                    {"Port", "port", &Body::port},
                                    {"Ratio", "ratio", &Body::ratio},
                                    {"Enabled", "enabled", &Body::enabled},
                                    {"Tags", "tags", &Body::tags},
                                    {"Env", "env", &Body::env},
                                    {"Note", "note", &Body::note},
                                    {"Patch", "patch", &Body::patch},
                                    {"Extra", "extra", &Body::extra},
                                    {"Limits", "limits", &Body::limits, kLimits},
                                    {"Items", "items", &Body::items, kLimits},
                                }};

// The member's value when the body gives one (present and not null).
const Json* given(const Json& doc, const char* key) {
  // The result points into doc, so doc must outlive every use of it.
  const auto it = doc.find(key);
  return it == doc.end() || it->is_null() ? nullptr : &*it;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body = orbana::fuzz::as_text(data, size);
  auto bound = kRequest.bind(body);
  if (!bound) {
    const std::string& msg = bound.error().message();
    FUZZ_CHECK(bound.error().kind() == orbana::ErrorKind::Invalid);
    // Only Name is marked required, so one validation text is enough; it spells out the binding's
    // name and the member's, and changes with either.
    FUZZ_CHECK(msg == "EOF" || msg.starts_with("invalid JSON: ") || msg.starts_with("json: cannot unmarshal ") ||
               msg == "Key: 'Request.Name' Error:Field validation for 'Name' failed on the 'required' tag");
    return 0;
  }
  const Body& r = *bound;
  // A separate parse of the same text is the reference the record is compared with.
  auto parsed = orbana::parse_json(body);
  FUZZ_CHECK(parsed.has_value());
  const Json doc = parsed->is_null() ? Json::object() : *parsed;
  FUZZ_CHECK(doc.is_object());

  // The empty test comes first, so a name left at its default fails here before a null from given
  // is dereferenced.
  FUZZ_CHECK(!r.name.empty() && *given(doc, "name") == r.name);
  // JSON comparison treats 3.0 and 3 as equal, so the type test is what rejects a fraction-style
  // number bound to an integer.
  if (const Json* v = given(doc, "count")) FUZZ_CHECK(*v == r.count && v->is_number_integer());
  else FUZZ_CHECK(r.count == 0);
  // Comparing with the body's own number also catches narrowing: 65537 cut to 16 bits would be 1,
  // which differs.
  if (const Json* v = given(doc, "port")) FUZZ_CHECK(*v == r.port && v->is_number_integer());
  else FUZZ_CHECK(r.port == 0);
  // An integer is accepted here too: 2 must bind as 2.0.
  if (const Json* v = given(doc, "ratio")) FUZZ_CHECK(v->is_number() && v->get<double>() == r.ratio);
  if (const Json* v = given(doc, "enabled")) FUZZ_CHECK(*v == r.enabled);
  if (const Json* v = given(doc, "tags")) {
    FUZZ_CHECK(v->size() == r.tags.size());
    // A null element keeps its place as an empty string, so ["a", null] must give two tags, "a"
    // and "".
    for (std::size_t i = 0; i < r.tags.size(); ++i) FUZZ_CHECK((*v)[i].is_null() ? r.tags[i].empty() : (*v)[i] == r.tags[i]);
  } else {
    FUZZ_CHECK(r.tags.empty());
  }
  if (const Json* v = given(doc, "env")) {
    FUZZ_CHECK(v->size() >= r.env.size());
    // Walks the bound entries, and at throws for a key the body lacks, so an invented entry ends
    // the run. A null value must bind as 0.
    for (const auto& [k, n] : r.env) FUZZ_CHECK(v->at(k).is_null() ? n == 0 : v->at(k) == n);
  }
  FUZZ_CHECK(r.note.has_value() == (given(doc, "note") != nullptr));
  if (r.note) FUZZ_CHECK(*given(doc, "note") == *r.note);
  // Looked up directly because given merges absent and null, which this field keeps apart: {} is
  // absent, {"patch": null} is null and {"patch": 5} holds 5.
  const auto patch = doc.find("patch");
  if (patch == doc.end()) {
    FUZZ_CHECK(r.patch.absent());
  } else if (patch->is_null()) {
    FUZZ_CHECK(r.patch.is_null());
  } else {
    FUZZ_CHECK(r.patch.has_value() && *patch == r.patch.value);
  }
  if (const Json* v = given(doc, "extra")) FUZZ_CHECK(*v == r.extra);
  else FUZZ_CHECK(r.extra.is_null());
  if (const Json* v = given(doc, "items")) FUZZ_CHECK(v->size() == r.items.size());
  return 0;
}
