/*
 * Drives the project and file routes over HTTP against a real service, database and temporary
 * folder tree, and checks statuses, bodies and headers. The fixture builds the tree and the
 * handler in mount, and the tests then reach them through the request helpers of the base class.
 * Much of the checking is about containment: links, climbs, hard links, devices and protected
 * files must be refused while their neighbours are still served. Expected error texts are compared
 * literally, so a changed wording in the service shows up here, and for the text route it may
 * change the status as well.
 */
#include "api/project_handler.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/test_api_fixture.h"
#include "http/static_files.h"
#include "repo/project_repository.h"
#include "repo/thread_repository.h"
#include "repo/workflow_template_repository.h"

namespace orbana::api {
namespace {

namespace fs = std::filesystem;
using testing::kUnknownId;

// Percent-encodes the bytes that are not unreserved in a URL, so slashes, NUL bytes and UTF-8
// survive inside one query value. "/" is 0x2F, whose high half 2 and low half 15 index kHex to
// give "%2F". The loop variable is unsigned so that isalnum gets a valid argument and the shift
// stays within 0 to 15.
std::string query_escape(std::string_view s) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}


// Owns the temporary tree and the whole chain from repositories to handler. The handler, the
// service and the removal refer to the objects built before them, so the order of creation in
// mount and of release in TearDown both matter.
class ProjectHandlerTest : public testing::ApiTest {
 protected:
  void mount(http::RouteGroup& api) override {
    // <tmp>/proj holds the files; <tmp>/proj2 and <tmp>/outside are
    // neighbours the routes must never reach; <tmp>/private holds a seal
    // key and a database, which no base may reach.
    root_ = std::make_unique<repo::testing::TempDir>("orbana-files");
    proj_ = root_->path() / "proj";
    private_ = root_->path() / "private";
    testing::write_file(private_ / "secret.key", "key bytes");
    testing::write_file(private_ / "orbana.db", "database pages");
    testing::write_file(private_ / "notes.txt", "package main\n");
    // These are named before the service exists because the list is moved into it. notes.txt is
    // deliberately left off, so that a test can show that a neighbour in the same folder is still
    // served.
    http::ProtectedFiles protected_files;
    protected_files.add((private_ / "secret.key").string());
    protected_files.add_sqlite_database((private_ / "orbana.db").string());

    projects_ = std::make_unique<repo::ProjectRepository>(base());
    workflows_ = std::make_unique<repo::WorkflowTemplateRepository>(base());
    service_ = std::make_unique<project::Service>(*projects_, *workflows_, std::move(protected_files));
    threads_ = std::make_unique<repo::ThreadRepository>(base());
    // The removal gets the same project repository as the service, so a project deleted through
    // one is gone for the other.
    removal_ = std::make_unique<thread::Removal>(thread::Removal::Deps{.threads = *threads_, .projects = *projects_});
    handler_ = std::make_unique<ProjectHandler>(*service_, *removal_);
    handler_->register_routes(api);

    testing::write_file(proj_ / "src" / "a.go", "package main\n");
    testing::write_file(proj_ / "logo.png", png_);
    testing::write_file(root_->path() / "proj2" / "logo.png", "sibling");
    testing::write_file(root_->path() / "outside" / "secret.txt", "secret");
    testing::write_file(root_->path() / "outside" / "pic.png", "outside picture");
    // Three kinds of link: "out" leads to a folder outside the base, "inner.go" stays inside it,
    // and "loop" points at itself, so resolving it can only end in an error.
    fs::create_symlink(root_->path() / "outside", proj_ / "out");
    fs::create_symlink(proj_ / "src" / "a.go", proj_ / "inner.go");
    fs::create_symlink(proj_ / "loop", proj_ / "loop");
  }
  // The base class goes first, because the routes registered with it hold a bare pointer to the
  // handler. The rest is released in the reverse order of its creation, so no object outlives one
  // it refers to.
  void TearDown() override {
    ApiTest::TearDown();
    handler_.reset();
    removal_.reset();
    threads_.reset();
    service_.reset();
    workflows_.reset();
    projects_.reset();
  }

  // Escapes both values, so a base or path with slashes or ".." reaches the handler exactly as
  // written in the test.
  std::string files_query(std::string_view route, const fs::path& base, std::string_view path) {
    return "/files/" + std::string(route) + "?basePath=" + query_escape(base.string()) +
           "&path=" + query_escape(path);
  }

  // The 8 signature bytes and 200 filler bytes make 208 in all. The signature is what identifies
  // the bytes as a PNG, and its bytes 1 to 3 spell "PNG", which the range test relies on.
  const std::string png_ = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(200, 'p');
  std::unique_ptr<repo::testing::TempDir> root_;
  fs::path proj_, private_;
  std::unique_ptr<repo::ProjectRepository> projects_;
  std::unique_ptr<repo::WorkflowTemplateRepository> workflows_;
  std::unique_ptr<project::Service> service_;
  std::unique_ptr<repo::ThreadRepository> threads_;
  std::unique_ptr<thread::Removal> removal_;
  std::unique_ptr<ProjectHandler> handler_;
};

// Takes one project through create, read, update and delete on a single database, so the steps
// depend on each other: the list is expected to be empty at first and to hold exactly two projects
// later.
TEST_P(ProjectHandlerTest, ProjectRecordsAnswerWithTheirStatuses) {
  EXPECT_EQ(call("GET", "/projects", 200), Json::array());
  EXPECT_EQ(error_of("POST", "/projects", 400, R"({"localPath":"/x"})"),
            "Key: 'CreateProjectRequest.Name' Error:Field validation for 'Name' failed on the 'required' tag");
  EXPECT_FALSE(error_of("POST", "/projects", 400, R"({"name":"a","localPath":"/x","workflowTemplateId":"nope"})")
                   .empty());

  const std::string folder = proj_.string();
  const Json created =
      call("POST", "/projects", 201, dump_json(Json{{"name", "Shop"}, {"localPath", folder}, {"extra", 1}}));
  // The body named neither a type nor a status, so these are the defaults, and the unknown key
  // "extra" did not get in the way.
  EXPECT_EQ(created["type"], "service");
  EXPECT_EQ(created["status"], "draft");
  const std::string id = created["id"];
  EXPECT_EQ(call("GET", "/projects/" + id, 200)["name"], "Shop");
  const Json second = call("POST", "/projects", 201, dump_json(Json{{"name", "Blog"}, {"localPath", folder}}));
  const Json list = call("GET", "/projects", 200);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["id"], second["id"]);  // newest first

  EXPECT_EQ(call("PUT", "/projects/" + id, 200, R"({"name":"Shop 2"})")["name"], "Shop 2");
  EXPECT_EQ(error_of("PUT", "/projects/" + id, 500, R"({"workflowTemplateId":")" + std::string(kUnknownId) + "\"}"),
            "指定的工作流模板不存在");
  EXPECT_FALSE(error_of("PUT", "/projects/" + id, 400, R"({"name":7})").empty());
  // A folder create would refuse is the caller's to mend, and nothing changes.
  EXPECT_EQ(error_of("PUT", "/projects/" + id, 400, R"({"name":"x","localPath":"./data"})"),
            project::kErrPathNotAbsolute);
  EXPECT_EQ(error_of("PUT", "/projects/" + id, 400,
                     dump_json(Json{{"name", "x"}, {"localPath", (proj_ / "missing").string()}})),
            project::kErrFolderMissing);
  // The refused updates also carried a new folder, so the old one still being there shows that
  // nothing was stored.
  EXPECT_EQ(call("GET", "/projects/" + id, 200)["localPath"], folder);
  // rfind with position 0 can match only at the start, so this is a prefix test; the rest of the
  // message is left open.
  EXPECT_EQ(error_of("PUT", "/projects/" + std::string(kUnknownId), 500, R"({"name":"x"})").rfind(
                "failed to find project: ", 0),
            0u);

  // The id is checked before the body is looked at, so "{}" makes no difference and the three
  // methods answer alike.
  for (const char* method : {"GET", "PUT", "DELETE"}) {
    EXPECT_EQ(error_of(method, "/projects/abc", 400, "{}"), "invalid id") << method;
  }
  EXPECT_EQ(error_of("GET", "/projects/abc/files", 400), "invalid id");
  EXPECT_EQ(error_of("GET", "/projects/" + std::string(kUnknownId), 404), "project not found");

  // Deleting an id that was never stored answers 204 as well, with an empty body.
  auto gone = raw("DELETE", "/projects/" + std::string(kUnknownId));
  EXPECT_EQ(gone.status, 204);
  EXPECT_TRUE(gone.body.empty());
  EXPECT_EQ(raw("DELETE", "/projects/" + id).status, 204);
  EXPECT_EQ(error_of("GET", "/projects/" + id, 404), "project not found");

  // Comes last because nothing after it could use the table. It makes the reading of the ids
  // itself fail, which has to surface as a 500 rather than as an empty list.
  exec("DROP TABLE projects");
  EXPECT_FALSE(error_of("GET", "/projects", 500).empty());
}

// A closed connection must end the request's context, and with it the wait for the writer.
// Otherwise a client that has left would still occupy the server for as long as the other
// transaction runs.
TEST_P(ProjectHandlerTest, ClientThatLeavesEndsTheHandlersWaitForTheDatabase) {
  // A transaction holds the one writer connection, so storing a project
  // waits for it.
  auto tx = db().begin(ctx());
  ASSERT_TRUE(tx) << tx.error().message();
  {
    // The socket lives only in this block: leaving it closes the connection with the request sent
    // and no answer read.
    http::testing::RawSocket client(server_->server().port());
    const std::string body = dump_json(Json{{"name", "Shop"}, {"localPath", proj_.string()}});
    ASSERT_TRUE(client.send_all("POST /api/v1/projects HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                                "Content-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // into its wait, most likely
  }
  // The handler gave up its wait while the transaction still holds the
  // writer: nothing is left running for shutdown to wait on.
  const auto t0 = std::chrono::steady_clock::now();
  // The transaction is still open here on purpose. The shutdown may take 5 seconds but has to be
  // done in less than 3, so a pass means that the handler really gave up and was not merely cut
  // off at the limit.
  EXPECT_TRUE(server_->server().shutdown(std::chrono::seconds(5)));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
  ASSERT_TRUE(tx->rollback());
  // With the writer free again, a create that was still pending could now go through; the count of
  // 0 shows that the abandoned one stored nothing.
  EXPECT_EQ(query_value<std::int64_t>("SELECT COUNT(*) FROM projects WHERE name = ?", "Shop"), 0);
}

// Covers the file tree of a stored project, where the base is the project's own folder and not a
// parameter of the request.
TEST_P(ProjectHandlerTest, ProjectFilesStayInsideTheProjectFolder) {
  // A path not from the root is refused before anything is stored.
  EXPECT_EQ(error_of("POST", "/projects", 400, R"({"name":"P","localPath":"relproj"})"), project::kErrPathNotAbsolute);
  EXPECT_EQ(query_value<std::int64_t>("SELECT COUNT(*) FROM projects"), 0);
  // "/" is an absolute path and is accepted. The route requires localPath, so the empty path
  // needed for the next check is written straight into the table.
  const std::string bare = call("POST", "/projects", 201, R"({"name":"P","localPath":"/"})")["id"];
  exec("UPDATE projects SET local_path = '' WHERE id = ?", bare);
  EXPECT_EQ(error_of("GET", "/projects/" + bare + "/files", 500), "项目未设置本地路径");

  const std::string id =
      call("POST", "/projects", 201, dump_json(Json{{"name", "P"}, {"localPath", proj_.string()}}))["id"];
  const Json root = call("GET", "/projects/" + id + "/files?path=", 200);
  EXPECT_EQ(root["path"], "/");
  EXPECT_EQ(root["files"][0]["name"], "src");  // folders first; links are not followed
  EXPECT_EQ(root["files"][0]["isDir"], true);
  // ".." is dropped at the root; a link leading out is refused.
  EXPECT_EQ(call("GET", "/projects/" + id + "/files?path=../../src", 200)["files"][0]["name"], "a.go");
  // Unlike the text route under /files, this one does not read the words of the error, so a
  // refused link and a missing folder both answer 500.
  EXPECT_EQ(error_of("GET", "/projects/" + id + "/files?path=out", 500), "无效的路径（symlink指向外部目录）");
  EXPECT_EQ(error_of("GET", "/projects/" + id + "/files?path=nope", 500), "路径不存在");
}

// Runs real paths through the text route, so the wording of the service and the matching of
// file_content_status are checked together. A change to only one of them fails here.
TEST_P(ProjectHandlerTest, FileContentStatusFollowsTheWordsOfTheError) {
  struct Case {
    std::string query;
    int status;
    std::string error;  // a prefix of the error text; empty: success
  };
  // The base is escaped once for the whole table. The cases with a NUL byte escape it to "%00", so
  // the byte reaches the handler instead of cutting the path short on the way.
  const std::string base = "?basePath=" + query_escape(proj_.string());
  const Case cases[] = {
      {"", 400, "basePath is required"},
      {"?path=src/a.go", 400, "basePath is required"},
      {base, 400, "path is required"},
      {base + "&path=src/a.go", 200, ""},
      {base + "&path=/src/a.go", 200, ""},
      {base + "&path=inner.go", 200, ""},  // a link that stays inside
      {base + "&path=src/none.go", 404, "文件不存在"},
      {base + "&path=src", 400, "路径是目录，不是文件"},
      {base + "&path=../proj2/logo.png", 400, "无效的路径"},
      {base + "&path=src/../../outside/secret.txt", 400, "无效的路径"},
      {base + "&path=out/secret.txt", 400, "无效的路径（symlink指向外部目录）"},
      {base + "&path=loop", 500, "stat "},  // a system error passes through
      {"?basePath=" + query_escape(proj_.string() + std::string(1, '\0')) + "&path=src/a.go", 400, "无效的路径"},
      {base + "&path=" + query_escape("src/a.go" + std::string(1, '\0')), 400, "无效的路径"},
  };
  for (const auto& c : cases) {
    const Json j = call("GET", "/files/content" + c.query, c.status);
    if (c.error.empty()) {
      EXPECT_EQ(j["content"], "package main\n") << c.query;
      EXPECT_EQ(j["truncated"], false) << c.query;
    } else {
      ASSERT_TRUE(j.contains("error")) << c.query;
      // An error answer holds the "error" key and nothing else, so no part of a file's content can
      // come along with it.
      EXPECT_EQ(j.size(), 1u) << c.query;
      const std::string text = j["error"];
      EXPECT_EQ(text.rfind(c.error, 0), 0u) << c.query << ": " << text;
      // A prefix test for this text would also accept the longer one about a symlink, which begins
      // with the same words. Cases that expect the short text are therefore compared in full.
      if (c.error == "无效的路径") {
        EXPECT_EQ(text, c.error) << c.query;
      }
    }
  }
}

// Checks the word matching alone, without a server. The English system text "Is a directory" holds
// none of the words looked for, so it stays a 500 although it speaks of a folder.
TEST(FileContentStatus, EarlierWordsWin) {
  const std::pair<std::string, int> cases[] = {
      {"文件不存在", 404},
      {"无效的路径", 400},
      {"路径是目录，不是文件", 400},
      {"路径不是普通文件", 400},
      {"基础路径不能为空", 400},
      {"无法解析路径: realpath /x: 目录不存在", 404},
      {"打开文件失败: open /x: Permission denied", 500},
      {"读取文件失败: read /x: Is a directory", 500},
  };
  for (const auto& [text, status] : cases) EXPECT_EQ(file_content_status(text), status) << text;
}

// Covers which paths the image route takes, then the ordinary answers for a picture: whole, in
// part and not modified.
TEST_P(ProjectHandlerTest, ImagesAreServedFromInsideTheBaseOnly) {
  struct Case {
    std::string path;
    int status;
  };
  // A sibling whose name starts like the base, a link leading out, and a
  // climb that would come back inside are all refused alike.
  for (const Case& c : {Case{"../proj2/logo.png", 400}, Case{"out/pic.png", 400}, Case{"src/../logo.png", 400},
                        Case{"loop", 400}, Case{"none.png", 404}, Case{"src", 404}}) {
    // The two refusals come from different places, hence the different bodies: 400 is the
    // handler's JSON for a refused path, 404 is the static file code's plain text for a missing
    // file or a folder. The self-referring link gives 400 here, although the text route answers
    // 500 for it.
    auto r = raw("GET", files_query("image", proj_, c.path));
    EXPECT_EQ(r.status, c.status) << c.path << ": " << r.body;
    if (c.status == 400) {
      EXPECT_EQ(r.body, R"({"error":"invalid path"})") << c.path;
    } else {
      EXPECT_EQ(r.body, "404 page not found") << c.path;
    }
  }
  EXPECT_EQ(error_of("GET", "/files/image?path=logo.png", 400), "basePath is required");
  EXPECT_EQ(error_of("GET", "/files/image?basePath=/tmp", 400), "path is required");

  // The leading slash does not make the path absolute: it is still looked up below the base.
  auto whole = raw("GET", files_query("image", proj_, "/logo.png"));
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.headers.get("Content-Type"), "image/png");
  EXPECT_EQ(whole.body, png_);
  const std::string modified = whole.headers.get("Last-Modified");
  ASSERT_FALSE(modified.empty());

  http::Headers range;
  // Both ends of a range are included, so 1-3 is three bytes and skips only the first byte of the
  // signature. The total in Content-Range is that of the whole file, giving "bytes 1-3/208".
  range.add("Range", "bytes=1-3");
  auto part = raw("GET", files_query("image", proj_, "logo.png"), {}, range);
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "PNG");
  EXPECT_EQ(part.headers.get("Content-Range"), "bytes 1-3/" + std::to_string(png_.size()));

  http::Headers since;
  // The date is the one the server has just sent, so the file counts as unchanged and the answer
  // has no body.
  since.add("If-Modified-Since", modified);
  auto cached = raw("GET", files_query("image", proj_, "logo.png"), {}, since);
  EXPECT_EQ(cached.status, 304);
  EXPECT_TRUE(cached.body.empty());
}

// The image route serves pictures: an answer of more than 32 MiB is
// refused, while a small range of a large file still goes out.
TEST_P(ProjectHandlerTest, ImagesOverTheSizeCapAreRefused) {
  // Cutting the file to 0 first drops the PNG bytes, and growing it again fills it with zeros. The
  // new size is 33554433, one byte past the cap; exactly 33554432 would still be allowed, as the
  // handler compares with "more than".
  fs::resize_file(proj_ / "logo.png", 0);
  fs::resize_file(proj_ / "logo.png", (32u << 20) + 1);
  EXPECT_EQ(error_of("GET", files_query("image", proj_, "logo.png"), 400), "文件大小超过限制，最大允许 32MB");
  http::Headers range;
  range.add("Range", "bytes=0-9");
  auto part = raw("GET", files_query("image", proj_, "logo.png"), {}, range);
  EXPECT_EQ(part.status, 206);
  // Ten zero bytes: the range comes from the grown file, not from the old picture.
  EXPECT_EQ(part.body, std::string(10, '\0'));
}

// A project's files are somebody else's: whatever they hold, the browser
// neither sniffs nor runs them on the server's origin. Pictures still show.
TEST_P(ProjectHandlerTest, FileBytesLeaveInert) {
  // Types that a browser could run as a page or script go out as plain bytes to be downloaded. A
  // PDF keeps its type but is an attachment too, while PNG and plain text may be shown in place.
  struct Case {
    const char* name;
    std::string bytes;
    const char* type;  // Content-Type out
    bool attachment;
  };
  const Case cases[] = {
      {"page.html", "<script>fetch('/api/v1/base-agents')</script>", "application/octet-stream", true},
      {"pic.svg", "<svg xmlns='http://www.w3.org/2000/svg'><script>1</script></svg>", "application/octet-stream", true},
      {"feed.xml", "<?xml version='1.0'?><x/>", "application/octet-stream", true},
      {"app.js", "alert(1)", "application/octet-stream", true},
      // No extension: the bytes name the type, which must not be HTML.
      {"noext", "<html><script>1</script></html>", "text/plain; charset=utf-8", false},
      {"doc.pdf", "%PDF-1.4", "application/pdf", true},
      {"logo.png", png_, "image/png", false},
      {"notes.txt", "plain", "text/plain; charset=utf-8", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The files lie in their own subfolder, so the "logo.png" written here does not replace the
    // one at the top of the project.
    testing::write_file(proj_ / "site" / c.name, c.bytes);
    auto r = raw("GET", files_query("image", proj_, std::string("site/") + c.name));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.bytes);
    EXPECT_EQ(r.headers.get("Content-Type"), c.type);
    EXPECT_EQ(r.headers.get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r.headers.get("Content-Security-Policy"), "sandbox; default-src 'none'");
    // A header that is absent reads as "", so the second value asserts that there is no
    // Content-Disposition at all.
    EXPECT_EQ(r.headers.get("Content-Disposition"), c.attachment ? "attachment" : "");
  }
  // Refusals and the text route too.
  for (const std::string& target : {files_query("image", proj_, "none.html"), files_query("image", proj_, "../x"),
                                    files_query("content", proj_, "site/page.html")}) {
    // The three targets end differently, as a missing file, a refused path and a text answer that
    // succeeds. The status is left unchecked, because the headers have to be there in each case.
    auto r = raw("GET", target);
    EXPECT_EQ(r.headers.get("X-Content-Type-Options"), "nosniff") << target;
    EXPECT_EQ(r.headers.get("Content-Security-Policy"), "sandbox; default-src 'none'") << target;
  }
}

// A FIFO or a device would hold a worker for good if it were opened or
// read like a file: more such requests at once than the server has workers
// must all be answered, and the server must answer normally afterwards.
TEST_P(ProjectHandlerTest, FifosAndDevicesAreRefusedWithoutWaiting) {
  // Nobody ever writes to this pipe, so a plain blocking open for reading would wait without end.
  ASSERT_EQ(::mkfifo((proj_ / "pipe").c_str(), 0600), 0);
  struct Case {
    fs::path base;
    std::string path;
  };
  // One target is a pipe and the other a character device, so a check that excludes just one of
  // the two kinds fails.
  const Case targets[] = {{proj_, "pipe"}, {"/dev", "ptmx"}};
  std::vector<std::thread> clients;
  // 8 rounds over 2 targets start 16 clients, and each sends two requests one after the other,
  // which keeps up to 16 in flight at a time.
  for (int round = 0; round < 8; ++round) {
    for (const auto& t : targets) {
      // The target is captured by value, so each thread has its own copy and does not depend on
      // the loop variable.
      clients.emplace_back([&, t] {
        auto content = raw("GET", files_query("content", t.base, t.path));
        EXPECT_EQ(content.status, 400) << t.path;
        EXPECT_EQ(content.body, R"({"error":"路径不是普通文件"})") << t.path;
        auto image = raw("GET", files_query("image", t.base, t.path));
        EXPECT_EQ(image.status, 404) << t.path;
        EXPECT_EQ(image.body, "404 page not found") << t.path;
      });
    }
  }
  // All clients must be done before the next request, which shows that a worker is free again and
  // that an ordinary file is still served.
  for (auto& c : clients) c.join();
  EXPECT_EQ(call("GET", files_query("content", proj_, "src/a.go"), 200)["content"], "package main\n");
}

// The seal key, the database files and everything under /proc are refused
// on both file routes however they are named, while their neighbours are
// served as usual.
TEST_P(ProjectHandlerTest, FileRoutesNeverServeTheKeyOrTheDatabase) {
  // A symlink can be followed back to the key's path, but a hard link is a second name with
  // nothing of the first in it. Comparing paths alone would let "copy.key" through, so the file
  // itself has to be recognised.
  fs::create_symlink(private_ / "secret.key", proj_ / "key-link");
  fs::create_hard_link(private_ / "secret.key", proj_ / "copy.key");
  fs::create_symlink("/proc/self/environ", proj_ / "env-link");
  // The file did not exist when the database was added to the list, so its protection cannot rest
  // on something noted about the file at that time.
  testing::write_file(private_ / "orbana.db-wal", "wal pages");  // made after start-up

  struct Case {
    fs::path base;
    std::string path;
  };
  const Case refused[] = {
      {private_, "secret.key"},
      {private_, "orbana.db"},
      {private_, "orbana.db-wal"},
      {root_->path(), "proj/key-link"},
      {proj_, "copy.key"},
      {"/", (private_ / "secret.key").string()},
      // Any process's environment, memory and open files.
      {"/proc/self", "environ"},
      {"/", "proc/self/environ"},
      {"/proc", std::to_string(::getpid()) + "/cmdline"},
      {proj_, "env-link"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.base.string() + " " + c.path);
    // The text is compared in full, so a protected file is refused with the same general words as
    // any bad path, and the answer does not say what was found there.
    EXPECT_EQ(error_of("GET", files_query("content", c.base, c.path), 400), "无效的路径");
    EXPECT_EQ(error_of("GET", files_query("image", c.base, c.path), 400), "invalid path");
  }
  // These come from the same folder as the key and the database: the protection covers single
  // files and leaves the rest of the folder readable.
  EXPECT_EQ(call("GET", files_query("content", private_, "notes.txt"), 200)["content"], "package main\n");
  EXPECT_EQ(raw("GET", files_query("image", private_, "notes.txt")).body, "package main\n");
}

// Browsing and validating put a problem into a 200 answer, while creating a folder answers 400.
// The difference matters to a client, which has to look at the body in the first two cases.
TEST_P(ProjectHandlerTest, FolderRoutesReportInTheirAnswersOrAs400) {
  // An empty path is valid and yields no entries. The list is an empty array, not null, so a
  // client can loop over it without a check.
  const Json drives = call("GET", "/files/browse?path=", 200);
  EXPECT_EQ(drives["isValid"], true);
  EXPECT_EQ(drives["entries"], Json::array());
  EXPECT_EQ(call("GET", "/files/browse?path=" + query_escape((proj_ / "nope").string()), 200)["error"], "路径不存在");
  EXPECT_EQ(call("GET", "/files/validate?path=", 200)["error"], "路径不能为空");

  const Json made = call("POST", "/files/folder", 200, dump_json(Json{{"path", proj_.string()}, {"name", "new"}}));
  // Comparing the dumped text pins the whole answer, so an additional key would fail as well.
  EXPECT_EQ(dump_json(made), R"({"success":true})");
  EXPECT_TRUE(fs::is_directory(proj_ / "new"));
  // The same request as before, now refused: creating a folder that exists is an error and not a
  // silent success.
  EXPECT_EQ(error_of("POST", "/files/folder", 400, dump_json(Json{{"path", proj_.string()}, {"name", "new"}})),
            "文件夹已存在");
  EXPECT_EQ(error_of("POST", "/files/folder", 400, dump_json(Json{{"path", proj_.string()}, {"name", ""}})),
            "父路径和文件夹名称不能为空");
  EXPECT_EQ(error_of("POST", "/files/folder", 400, dump_json(Json{{"path", proj_.string()}, {"name", "../x"}})),
            project::kFolderNameRuleText);
  // "../x" under the project would have landed beside it, so this looks in the parent folder to
  // show that the refusal came before anything was made.
  EXPECT_FALSE(fs::exists(proj_.parent_path() / "x"));
  // A number where a string belongs fails while the body is bound, before the service is asked.
  // Its text is left open, and it just must not be empty.
  EXPECT_FALSE(error_of("POST", "/files/folder", 400, R"({"path":1})").empty());
}

// TEST_P bodies run only once their suite is instantiated, so without this line none of the
// ProjectHandlerTest cases would be executed.
ORBANA_API_SQLITE_TEST_SUITE(ProjectHandlerTest);

}  // namespace
}  // namespace orbana::api
