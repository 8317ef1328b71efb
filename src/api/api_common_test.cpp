/*
 * Runs the shared handler helpers through real HTTP requests against a local test server and
 * checks statuses, headers and exact bodies. The fixture registers small routes that only call the
 * helpers, and its call_json does the checks common to the JSON answers. The last test starts a
 * server of its own with a short write limit, then makes page reads fail or the client stall.
 * There it compares the raw bytes received with a complete answer, to tell a cut body from a whole
 * one.
 */
#include "api/api_common.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <span>
#include <thread>

#include <string>
#include <vector>

#include "http/test_http.h"
#include "model/agent_role_config.h"

namespace orbana::api {
namespace {

struct Body {
  std::string name;
  std::vector<std::string> tags;
};
// Both fields are required, so one request can fail on two fields at once. The first string is the
// prefix seen in the error texts, as in CreateThingRequest.Name.
const http::Binding<Body> kBody{"CreateThingRequest",
                                {
                                    {"Name", "name", &Body::name, http::kRequired},
                                    {"Tags", "tags", &Body::tags, http::kRequired},
                                }};

// A handful of routes built only from the kit, served over loopback.
class ApiCommonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto g = server_.router().group("/api/v1");
    g.get("/threads/:id", [](http::RequestContext& c) {
      auto id = path_uuid(c, "id", kInvalidThreadId);
      if (!id) return;
      Json out = Json::object();
      out["id"] = id->to_string();
      reply_ok(c, out);
    });
    g.post("/things", [](http::RequestContext& c) {
      auto body = bind_body(c, kBody);
      if (!body) return;
      Json out = Json::object();
      out["name"] = body->name;
      out["tags"] = body->tags;
      reply_created(c, out);
    });
    g.get("/things", [](http::RequestContext& c) {
      auto q = page_query(c);
      if (!q) return;
      reply_ok(c, paged_reply(to_json_array(std::vector<std::string>{}), 0, *q));
    });
    // Reads the size under "size" but replies with the default key, so "page_size" in a request to
    // this route has no effect.
    g.get("/registries", [](http::RequestContext& c) {
      auto q = page_query(c, "size");
      if (!q) return;
      reply_ok(c, paged_reply(Json::array(), 0, *q));
    });
    g.get("/settings", [](http::RequestContext& c) {
      auto q = page_query(c);
      if (!q) return;
      reply_ok(c, paged_reply(Json::array(), 0, *q, "pageSize"));
    });
    // The nil UUID is well formed and passes path_uuid, which lets it stand for a delete that the
    // service fails. The error is of kind Internal without a peer code, so it ends as a 500.
    g.del("/things/:id", [](http::RequestContext& c) {
      auto id = path_uuid(c, "id");
      if (!id) return;
      if (id->is_nil()) return reply_service_error(c, Error(ErrorKind::Internal, "failed to delete thing: gone"));
      reply_no_content(c);
    });
    // A fatal failure here leaves SetUp before the server starts, and the test body is not run.
    ASSERT_TRUE(server_.router().status()) << server_.router().status().error().message();
    server_.start();
  }

  // Sends one request and returns its parsed body, expecting the JSON content type on errors as
  // well as successes. The checks are EXPECT ones because gtest's ASSERT macros need a function
  // that returns void. Parsing without exceptions turns a bad body into a discarded value,
  // reported with its text.
  Json call_json(const std::string& method, const std::string& path, int want_status, std::string body = {}) {
    auto r = server_.call(method, path, std::move(body));
    EXPECT_EQ(r.status, want_status) << method << " " << path << ": " << r.body;
    EXPECT_EQ(r.headers.get("Content-Type"), "application/json; charset=utf-8") << path;
    auto j = Json::parse(r.body, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << r.body;
    return j;
  }

  http::testing::TestServer server_;
};

TEST_F(ApiCommonTest, PathIdsAcceptEitherCaseAndRejectEverythingElseWithTheFixedText) {
  const Json ok = call_json("GET", "/api/v1/threads/3F2504E0-4F89-11D3-9A0C-0305E82C3301", 200);
  EXPECT_EQ(ok["id"], "3f2504e0-4f89-11d3-9a0c-0305e82c3301");

  // In turn: no UUID at all, a digit short, a digit too many, no hyphens, braces, a digit that is
  // not hex, and a leading space. The last has 36 characters once decoded, so a check of length
  // alone would let it through.
  for (const char* bad : {"nope", "3f2504e0-4f89-11d3-9a0c-0305e82c330", "3f2504e0-4f89-11d3-9a0c-0305e82c33011",
                          "3f2504e04f8911d39a0c0305e82c3301", "{3f2504e0-4f89-11d3-9a0c-0305e82c3301}",
                          "3f2504e0-4f89-11d3-9a0c-0305e82c330g", "%203f2504e0-4f89-11d3-9a0c-0305e82c330"}) {
    const Json j = call_json("GET", std::string("/api/v1/threads/") + bad, 400);
    EXPECT_EQ(j, Json::parse(R"({"error":"invalid thread id"})")) << bad;
  }
}

TEST_F(ApiCommonTest, BodyBindingChecksRequiredTextAndListPresence) {
  struct Case {
    const char* body;
    int status;
    const char* error;  // nullptr: success
  };
  const char* kName = "Key: 'CreateThingRequest.Name' Error:Field validation for 'Name' failed on the 'required' tag";
  const char* kTags = "Key: 'CreateThingRequest.Tags' Error:Field validation for 'Tags' failed on the 'required' tag";
  // When both fields fail, the texts are joined by a newline in the order the binding lists the
  // fields.
  const std::string both = std::string(kName) + "\n" + kTags;
  // For the list, required means present: [] passes, while null or a missing key fails. For the
  // text it also means not empty. Unknown keys are ignored, nested ones too.
  const Case cases[] = {
      {R"({"name":"a","tags":[]})", 201, nullptr},
      {R"({"name":"a","tags":["x"],"unknown":{"deep":1}})", 201, nullptr},
      {R"({"name":"a","tags":null})", 400, kTags},
      {R"({"name":"a"})", 400, kTags},
      {R"({"name":"","tags":[]})", 400, kName},
      {R"({})", 400, both.c_str()},
  };
  for (const auto& c : cases) {
    const Json j = call_json("POST", "/api/v1/things", c.status, c.body);
    if (c.error) {
      EXPECT_EQ(j, Json({{"error", c.error}})) << c.body;
    } else {
      EXPECT_EQ(j["name"], "a") << c.body;
      EXPECT_TRUE(j["tags"].is_array()) << c.body;
    }
  }
  // Malformed or empty bodies fail in the reader, still as an error object.
  for (const char* body : {"", "{", R"({"name":5,"tags":[]})", "[1]"}) {
    const Json j = call_json("POST", "/api/v1/things", 400, body);
    ASSERT_TRUE(j.is_object()) << body;
    EXPECT_EQ(j.size(), 1u) << body;
    // Only the shape is checked here: one "error" key with some text, whatever the reader's
    // wording.
    EXPECT_TRUE(j["error"].is_string() && !j["error"].get<std::string>().empty()) << body;
  }
}

TEST_F(ApiCommonTest, PagingDefaultsApplyBelowOneAndLargeSizesStand) {
  struct Case {
    const char* query;
    std::int64_t page;
    std::int64_t size;
  };
  // An empty value, as in page=, counts as absent and gives the default. A size of 500 comes back
  // unchanged since no upper bound applies.
  const Case cases[] = {
      {"", 1, 20},
      {"?page=0&page_size=0", 1, 20},
      {"?page=-4&page_size=-1", 1, 20},
      {"?page=3&page_size=500", 3, 500},
      {"?page=&page_size=7", 1, 7},
  };
  for (const auto& c : cases) {
    const Json j = call_json("GET", std::string("/api/v1/things") + c.query, 200);
    EXPECT_EQ(j, Json::parse(R"({"data":[],"total":0,"page":)" + std::to_string(c.page) +
                             R"(,"page_size":)" + std::to_string(c.size) + "}"))
        << c.query;
  }
  // The size key of the request and of the reply can differ.
  EXPECT_EQ(call_json("GET", "/api/v1/registries?page=2&size=5&page_size=9", 200)["page_size"], 5);
  // The reverse of the registries route: the size is read under "page_size" and written under
  // "pageSize". The 0 sent becomes 20.
  EXPECT_EQ(call_json("GET", "/api/v1/settings?page_size=0", 200),
            Json::parse(R"({"data":[],"total":0,"page":1,"pageSize":20})"));

  EXPECT_EQ(call_json("GET", "/api/v1/things?page=abc", 400), Json({{"error", "parsing \"abc\": invalid syntax"}}));
  // Twenty nines exceed the largest 64-bit integer, 9223372036854775807, so this fails on range
  // and not on syntax.
  EXPECT_EQ(call_json("GET", "/api/v1/things?page=1&page_size=99999999999999999999", 400),
            Json({{"error", "parsing \"99999999999999999999\": value out of range"}}));
}

TEST_F(ApiCommonTest, DeleteAnswers204WithoutBodyAndAServiceFailure500WithItsText) {
  auto ok = server_.call("DELETE", "/api/v1/things/0f2504e0-4f89-11d3-9a0c-0305e82c3301");
  EXPECT_EQ(ok.status, 204);
  EXPECT_TRUE(ok.body.empty()) << ok.body;
  EXPECT_EQ(call_json("DELETE", "/api/v1/things/00000000-0000-0000-0000-000000000000", 500),
            Json({{"error", "failed to delete thing: gone"}}));
}

// A default Json is null, and it must come out as [] and not as null. The total of 3 is written as
// given, not counted from the data.
TEST(PagedReply, MissingDataIsAnEmptyArray) {
  EXPECT_EQ(dump_json(paged_reply(Json(), 3, PageQuery{})), R"({"data":[],"total":3,"page":1,"page_size":20})");
}

// A list answered a page at a time: a reader that keeps up gets the whole
// array in the ids' order, each record as its model writes it, and an id
// whose record went is passed over. A reader too slow for the write time
// limit, or a page that cannot be read once pieces are out, sees the
// connection close before the chunked body's end, never an answer that
// looks whole; a first page that cannot be read answers 500.
TEST(PagedList, IsWholeOrVisiblyCut) {
  std::map<Uuid, model::AgentRoleConfig> stored;
  std::vector<Uuid> ids;
  Json expected = Json::array();
  // 300 ids at 16 to a page make 19 reads, numbered 0 to 18. With 16 KiB of prompt in each record,
  // the answer needs many pieces.
  for (std::size_t i = 0; i < 300; ++i) {
    model::AgentRoleConfig r;
    r.id = Uuid::random();
    r.name = "role " + std::to_string(i);
    r.system_prompt = std::string(16 << 10, static_cast<char>('a' + i % 26));
    ids.push_back(r.id);
    // The id is already in the list but the record is neither stored nor expected, so the page
    // that asks for it gets 15 records back.
    if (i == 7) continue;  // gone since its id was read
    // Taken before the move below, which may leave the record's strings empty.
    expected.push_back(model::to_json(r));
    stored[r.id] = std::move(r);
  }
  std::atomic<std::size_t> fail_at{SIZE_MAX};  // the page read that fails
  std::atomic<std::size_t> reads{0};
  // Declared after the data, counters and ids, so it is destroyed before them: its handler and
  // page reader hold references to them.
  http::testing::TestServer ts;
  ts.router().get("/list", [&](http::RequestContext& c) {
    reads = 0;
    reply_ok_paged<model::AgentRoleConfig>(c, ids, [&](std::span<const Uuid> page) -> Result<std::vector<model::AgentRoleConfig>> {
      // The count starts again with each request, so fail_at names a read within one answer.
      // SIZE_MAX is never reached and means no failure.
      if (reads++ == fail_at) return fail("failed to list agent configs: disk I/O error");
      std::vector<model::AgentRoleConfig> out;
      for (const Uuid& id : page) {
        if (auto it = stored.find(id); it != stored.end()) out.push_back(it->second);
      }
      return out;
    });
  });
  http::ServerOptions options;
  // Short, so that the stalled client below overruns it quickly.
  options.write_timeout = std::chrono::milliseconds(300);
  ts.start(options);

  const auto whole = ts.call("GET", "/list");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.headers.get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_TRUE(Json::parse(whole.body) == expected);

  // Nothing has been written when read 0 fails, so the status can still change from 200 to 500.
  fail_at = 0;
  const auto first = ts.call("GET", "/list");
  EXPECT_EQ(first.status, 500);
  EXPECT_EQ(first.body, R"({"error":"failed to list agent configs: disk I/O error"})");

  // Later pages fail once a piece is out: the client is told by the close.
  fail_at = 10;
  {
    http::testing::RawSocket s(ts.server().port(), std::chrono::seconds(20));
    ASSERT_TRUE(s.send_all("GET /list HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_THAT(s.read_head(), ::testing::StartsWith("HTTP/1.1 200"));
    std::string rest;
    for (std::string got = s.read_exact(1 << 20); !got.empty(); got = s.read_exact(1 << 20)) rest += got;
    // A complete chunked body ends with the zero-length chunk, so its absence shows the cut. The
    // size counted includes the chunk framing and must still fall short of the whole body.
    EXPECT_FALSE(rest.ends_with("0\r\n\r\n"));
    EXPECT_LT(rest.size(), whole.body.size());
  }

  // Reads its head, then nothing until well past the limit: about 5 MB
  // cannot wait in a 4 KiB receive buffer and the kernel's send buffer.
  fail_at = SIZE_MAX;
  http::testing::RawSocket slow(ts.server().port(), std::chrono::seconds(20), 4096);
  ASSERT_TRUE(slow.send_all("GET /list HTTP/1.1\r\nHost: x\r\n\r\n"));
  const std::string head = slow.read_head();
  EXPECT_THAT(head, ::testing::StartsWith("HTTP/1.1 200"));
  EXPECT_THAT(head, ::testing::HasSubstr("chunked"));
  // Over six times the 300 ms write limit, so the server has given up before reading resumes.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  // Bytes already buffered may still arrive after the stall, so the check is that they fall short
  // of the whole, not that there are none.
  std::string rest;
  for (std::string got = slow.read_exact(1 << 20); !got.empty(); got = slow.read_exact(1 << 20)) rest += got;
  EXPECT_LT(rest.size(), whole.body.size());
  EXPECT_FALSE(rest.ends_with("0\r\n\r\n"));
}

}  // namespace
}  // namespace orbana::api
