/*
 * Checks how JSON request bodies are read into plain structs through tables of member pointers,
 * and how error replies and integer query parameters behave. Three file-level bindings describe a
 * request with a nested object and a list, and the tests feed them literal bodies and compare
 * results or exact error text. A body passes through two stages: reading, where a wrong type ends
 * the bind with one message, then the required checks, whose failures are gathered one per line.
 * The last test leaves bindings aside and covers the error writer and the query integer parser.
 */
#include "http/binding.h"

#include <gtest/gtest.h>

namespace orbana::http {
namespace {

struct Limits {
  std::string value;
  int max = 0;
};

struct Item {
  std::string name;
};

// Holds one member for each kind of type under test, so a new kind needs a member here, a row in
// the table below and a value in the body that reads them all.
struct CreateAgentRequest {
  std::string name;
  std::vector<std::string> tags;
  std::int32_t count = 0;
  bool enabled = false;
  Uuid project_id;
  Json extra;
  std::optional<std::string> note;
  std::map<std::string, std::string> env;
  Limits limits;
  std::vector<Item> items;
  // Unlike the optional note, this type tells three states apart: key left out, explicit null, and
  // a value.
  Field<std::string> patch;
};

// Must stay above the request's table, which takes it as an initializer: objects at namespace
// scope in one file are constructed in order of definition.
const Binding<Limits> kLimits{"Limits",
                              {
                                  {"Value", "value", &Limits::value, kRequired},
                                  {"Max", "max", &Limits::max},
                              }};
const Binding<Item> kItem{"Item", {{"Name", "name", &Item::name, kRequired}}};

// Each row gives two names: the first appears in required-check errors, the second is the JSON key
// and appears in type errors. Row order matters, because failed checks are reported in it. The
// limits row is not marked required itself, yet its nested required value is still checked when
// the object is left out.
const Binding<CreateAgentRequest> kCreate{"CreateAgentRequest",
                                          {
                                              {"Name", "name", &CreateAgentRequest::name, kRequired},
                                              {"Tags", "tags", &CreateAgentRequest::tags, kRequired},
                                              {"Count", "count", &CreateAgentRequest::count},
                                              {"Enabled", "enabled", &CreateAgentRequest::enabled},
                                              {"ProjectID", "projectId", &CreateAgentRequest::project_id},
                                              {"Extra", "extra", &CreateAgentRequest::extra},
                                              {"Note", "note", &CreateAgentRequest::note},
                                              {"Env", "env", &CreateAgentRequest::env},
                                              {"Limits", "limits", &CreateAgentRequest::limits, kLimits},
                                              {"Items", "items", &CreateAgentRequest::items, kItem},
                                              {"Patch", "patch", &CreateAgentRequest::patch},
                                          }};

// Builds one expected required-check line. The key is the full path, such as
// CreateAgentRequest.Limits.Value, while the field is only its last part, Value.
std::string line(const std::string& key, const std::string& field) {
  return "Key: '" + key + "' Error:Field validation for '" + field + "' failed on the 'required' tag";
}

TEST(BindingTest, ReportsReaderAndCheckerFailures) {
  // Satisfies the other required members, so that a case using it can fail only on the member it
  // is about.
  const std::string ok_rest = R"("tags":[],"limits":{"value":"v"})";
  struct Case {
    std::string body;
    std::string error;
  };
  // A null body behaves like an empty object, and an empty tags list passes where a null one
  // fails. The count 3000000000 is refused because int32 ends at 2147483647, and "nope" is
  // reported by its length, 4. Where reading fails, the expected text is that single message, with
  // no required lines after it.
  const Case cases[] = {
      {"", "EOF"},
      {"  \n", "EOF"},
      {"[1]", "json: cannot unmarshal array into CreateAgentRequest"},
      {"{}", line("CreateAgentRequest.Name", "Name") + "\n" + line("CreateAgentRequest.Tags", "Tags") + "\n" +
                 line("CreateAgentRequest.Limits.Value", "Value")},
      {"null", line("CreateAgentRequest.Name", "Name") + "\n" + line("CreateAgentRequest.Tags", "Tags") + "\n" +
                   line("CreateAgentRequest.Limits.Value", "Value")},
      {R"({"name":"",)" + ok_rest + "}", line("CreateAgentRequest.Name", "Name")},
      {R"({"name":"a","tags":null,"limits":{"value":"v"}})", line("CreateAgentRequest.Tags", "Tags")},
      {R"({"name":5,)" + ok_rest + "}",
       R"(json: cannot unmarshal number into field "CreateAgentRequest.name" of type string)"},
      {R"({"name":"a","count":1.5,)" + ok_rest + "}",
       R"(json: cannot unmarshal number into field "CreateAgentRequest.count" of type int32)"},
      {R"({"name":"a","count":3000000000,)" + ok_rest + "}",
       R"(json: cannot unmarshal number into field "CreateAgentRequest.count" of type int32)"},
      {R"({"name":"a","tags":["x",1],"limits":{"value":"v"}})",
       R"(json: cannot unmarshal number into field "CreateAgentRequest.tags" of type string)"},
      {R"({"name":"a","projectId":"nope",)" + ok_rest + "}", "invalid UUID length: 4"},
      {R"({"name":"a","limits":"x","tags":[]})",
       R"(json: cannot unmarshal string into field "CreateAgentRequest.limits" of type object)"},
      {R"({"name":"a","tags":[],"limits":{}})", line("CreateAgentRequest.Limits.Value", "Value")},
      {R"({"name":"a",)", "invalid JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = kCreate.bind(c.body);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::Invalid);
    // The text after the prefix is left unpinned and only printed on failure. Searching backwards
    // from position 0 can match only at the start, so a result of 0 means the message begins with
    // the prefix.
    if (c.error == "invalid JSON") {
      EXPECT_EQ(r.error().message().rfind("invalid JSON: ", 0), 0u) << r.error().message();
    } else {
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST(BindingTest, ReadsEveryKindOfMember) {
  // Mixes in input that must be tolerated: a null inside the string list, an empty and a null list
  // element, and an unknown key holding an object.
  auto r = kCreate.bind(R"({
    "name": "dev", "tags": ["a", null, "b"], "count": -7, "enabled": true,
    "projectId": "6F9619FF-8B86-D011-B42D-00CF4FC964FF", "extra": {"k": [1, 2]}, "note": "n",
    "env": {"A": "1"}, "limits": {"value": "v", "max": 9}, "items": [{"name": "x"}, {}, null],
    "patch": null, "unknown": {"ignored": true}
  })");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->name, "dev");
  // The null element keeps its place as an empty string, so later elements do not shift.
  EXPECT_EQ(r->tags, (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(r->count, -7);
  EXPECT_TRUE(r->enabled);
  // The id was sent in upper case; its text form comes back in lower case.
  EXPECT_EQ(r->project_id.to_string(), "6f9619ff-8b86-d011-b42d-00cf4fc964ff");
  EXPECT_EQ(dump_json(r->extra), R"({"k":[1,2]})");
  EXPECT_EQ(r->note, "n");
  EXPECT_EQ(r->env.at("A"), "1");
  EXPECT_EQ(r->limits.max, 9);
  // List elements are read but their own required fields are not checked.
  ASSERT_EQ(r->items.size(), 3u);
  EXPECT_EQ(r->items[0].name, "x");
  EXPECT_EQ(r->items[1].name, "");
  EXPECT_TRUE(r->patch.is_null());

  // Omits the optional members except patch, to show what each holds when its key is missing.
  auto absent = kCreate.bind(R"({"name":"a","tags":[],"limits":{"value":"v"},"patch":"p"})");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->note);
  EXPECT_TRUE(absent->extra.is_null());
  EXPECT_TRUE(absent->project_id.is_nil());
  EXPECT_TRUE(absent->patch.has_value());
  EXPECT_EQ(absent->patch.value, "p");
  // Third state of patch: no key at all, as against the null and the value checked above.
  EXPECT_TRUE(kCreate.bind(R"({"name":"a","tags":[],"limits":{"value":"v"}})")->patch.absent());

  // Binding into an existing record keeps what the body leaves out.
  CreateAgentRequest existing;
  // A value other than the default 0, so that a bind which reset the record would be noticed.
  existing.count = 5;
  ASSERT_TRUE(kCreate.bind(R"({"name":"a","tags":[],"limits":{"value":"v"}})", existing));
  EXPECT_EQ(existing.count, 5);
}

TEST(BindingTest, RequiredMeansNonZeroForScalarsAndPresentForTheRest) {
  struct Flags {
    bool on = false;
    std::int64_t n = 0;
    Uuid id;
    Json any;
    std::optional<int> maybe;
  };
  // Marks one member of each kind as required, to show where a present value still counts as
  // missing.
  const Binding<Flags> binding{"Flags",
                               {
                                   {"On", "on", &Flags::on, kRequired},
                                   {"N", "n", &Flags::n, kRequired},
                                   {"ID", "id", &Flags::id, kRequired},
                                   {"Any", "any", &Flags::any, kRequired},
                                   {"Maybe", "maybe", &Flags::maybe, kRequired},
                               }};
  // All five fail: false, 0 and the nil id are zero values, null counts as no value, and maybe has
  // no key.
  auto zeros = binding.bind(R"({"on":false,"n":0,"id":"00000000-0000-0000-0000-000000000000","any":null})");
  ASSERT_FALSE(zeros);
  EXPECT_EQ(zeros.error().message(), line("Flags.On", "On") + "\n" + line("Flags.N", "N") + "\n" +
                                         line("Flags.ID", "ID") + "\n" + line("Flags.Any", "Any") + "\n" +
                                         line("Flags.Maybe", "Maybe"));
  // Here 0 is accepted for any and maybe, since they only need to be present, while n needs a
  // non-zero number and -1 will do.
  EXPECT_TRUE(binding.bind(R"({"on":true,"n":-1,"id":"6f9619ff-8b86-d011-b42d-00cf4fc964ff","any":0,"maybe":0})"));
}

TEST(BindingTest, ErrorReplyAndQueryIntegers) {
  Response resp;
  write_error(resp, 400, "invalid id");
  EXPECT_EQ(resp.status, 400);
  EXPECT_EQ(resp.body, R"({"error":"invalid id"})");
  EXPECT_EQ(resp.headers.get("Content-Type"), "application/json; charset=utf-8");

  // An empty want means the call must fail with the given error; otherwise error is not looked at.
  struct Case {
    const char* query;
    std::optional<std::int64_t> want;
    const char* error;
  };
  // A missing or empty parameter gives the default of 20, while 0, 500 and -3 come back unclamped.
  // Twenty nines pass the unsigned 64-bit maximum, 18446744073709551615, before the trailing x is
  // reached, so the range error wins there.
  const Case cases[] = {
      {"", 20, ""},
      {"page_size=", 20, ""},
      {"page_size=0", 0, ""},
      {"page_size=500", 500, ""},
      {"page_size=-3", -3, ""},
      {"page_size=%2B4", 4, ""},
      {"page_size=%2B-4", std::nullopt, R"(parsing "+-4": invalid syntax)"},  // one sign only
      {"page_size=+4", std::nullopt, R"(parsing " 4": invalid syntax)"},  // "+" is a space in a query
      {"page_size=abc", std::nullopt, R"(parsing "abc": invalid syntax)"},
      {"page_size=1.5", std::nullopt, R"(parsing "1.5": invalid syntax)"},
      {"page_size=99999999999999999999", std::nullopt, R"(parsing "99999999999999999999": value out of range)"},
      {"page_size=99999999999999999999x", std::nullopt, R"(parsing "99999999999999999999x": value out of range)"},
      // Fits 64 unsigned bits: the "x" is reached and decides.
      {"page_size=-9999999999999999999x", std::nullopt, R"(parsing "-9999999999999999999x": invalid syntax)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    Request req;
    req.query = QueryParams::parse(c.query);
    auto v = query_int(req, "page_size", 20);
    // Tests whether a value is expected, not whether it is non-zero, so the page_size=0 case takes
    // this branch too.
    if (c.want) {
      ASSERT_TRUE(v) << v.error().message();
      EXPECT_EQ(*v, *c.want);
    } else {
      ASSERT_FALSE(v);
      EXPECT_EQ(v.error().message(), c.error);
    }
  }
}

}  // namespace
}  // namespace orbana::http
