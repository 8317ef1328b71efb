/*
 * Drives the project service's file browsing, folder creation and project storage through its
 * public methods. One fixture builds a small folder tree with files both inside and beside a
 * project folder; the other adds a database from the repository fixture and creates projects
 * through the service before reading them back. Many tests walk a table of cases, with the failing
 * row named by a trace. Error texts are compared in full, so a reworded message in the service
 * breaks the tests that quote it.
 */
#include "service/project/service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "repo/project_repository.h"
#include "repo/test_repo_fixture.h"
#include "repo/workflow_template_repository.h"

namespace orbana::project {
namespace {

namespace fs = std::filesystem;
using repo::testing::RepoTest;
using repo::testing::TempDir;

// Missing parent folders are made first, so callers can name nested files directly. The stream is
// a temporary: it is flushed and closed at the end of its statement, so the next line of a test
// can already read the bytes. Binary mode writes them unchanged.
void write_file(const fs::path& p, std::string_view content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

// ---- files, no database --------------------------------------------------------

class FileBrowsingTest : public ::testing::Test {
 protected:
  // Builds a project with src/a.go inside it, and secret.txt and proj2/b.txt next to it. The outer
  // files exist so that a refused read is refused for where it points, not because nothing is
  // there.
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    root_ = dir_.path().string();
    proj_ = root_ + "/proj";
    fs::create_directories(proj_ + "/src");
    write_file(proj_ + "/src/a.go", "package a\n");
    write_file(root_ + "/secret.txt", "outside");
    // proj2 begins with the same letters as proj, so a containment check that compares bare string
    // prefixes would wrongly let it through.
    write_file(root_ + "/proj2/b.txt", "sibling");
  }

  Result<FileContentResponse> read(std::string_view base, std::string_view file) {
    return svc_.get_file_content(base, file);
  }

  // Declaration order matters: the database file is opened inside dir_, the repositories are built
  // on db_, and the service takes the repositories. Members are destroyed in reverse, so the
  // folder outlives the database opened in it.
  TempDir dir_{"orbana-project"};
  std::string root_, proj_;
  // The file operations never reach the database; an empty one will do.
  std::unique_ptr<db::Database> db_ = *db::open_sqlite((dir_.path() / "unused.db").string(), background());
  repo::ProjectRepository projects_{db::BaseRepository{*db_, "sqlite"}};
  repo::WorkflowTemplateRepository workflows_{db::BaseRepository{*db_, "sqlite"}};
  Service svc_{projects_, workflows_};
};

// Content stops at 1048576 bytes, while size still reports the whole file. A file of exactly the
// limit is complete, so truncated must stay false there and turn true one byte later.
TEST_F(FileBrowsingTest, ReadsAreCappedAtOneMebibyte) {
  write_file(proj_ + "/exact.txt", std::string(1048576, 'x'));
  // The last byte differs from the rest, so comparing content with a run of y alone shows that the
  // byte beyond the limit was the one dropped.
  write_file(proj_ + "/over.txt", std::string(1048576, 'y') + "z");

  auto exact = read(proj_, "exact.txt");
  ASSERT_TRUE(exact) << exact.error().message();
  EXPECT_EQ(exact->content.size(), 1048576u);
  EXPECT_FALSE(exact->truncated);
  EXPECT_EQ(exact->size, 1048576);

  auto over = read(proj_, "over.txt");
  ASSERT_TRUE(over) << over.error().message();
  EXPECT_EQ(over->content, std::string(1048576, 'y'));
  EXPECT_TRUE(over->truncated);
  EXPECT_EQ(over->size, 1048577);
}

// The decision rests on the name alone: each file gets the same bytes, yet some answer as binary
// and others as text. A binary answer has empty content but keeps its real size.
TEST_F(FileBrowsingTest, BinaryFilesAnswerTheirSizeOnly) {
  struct Case {
    std::string name;
    bool binary;
  };
  // The rows cover upper-case extensions, a double extension, names with no extension, and a dot
  // that belongs to a folder: in v1.0/README the "0/README" after the dot must not be taken for an
  // extension.
  for (const Case& c : std::vector<Case>{{"LOGO.PNG", true},
                                         {"icons/app.svg", true},
                                         {"dist.tar.gz", true},
                                         {"data.SQLITE3", true},
                                         {"Makefile", false},
                                         {"notes.md", false},
                                         {"v1.0/README", false}}) {
    SCOPED_TRACE(c.name);
    // The hex escape ends at P, which is no hex digit, so the text is one byte 0x89 followed by
    // "PNG body": 1 + 8 = 9 bytes, the size expected below.
    write_file(proj_ + "/" + c.name, "\x89PNG body");
    auto r = read(proj_, c.name);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->is_binary, c.binary);
    EXPECT_EQ(r->size, 9);
    EXPECT_EQ(r->content, c.binary ? "" : "\x89PNG body");
    EXPECT_EQ(is_binary_file(c.name), c.binary);
  }
  // Invalid UTF-8 reaches the client replaced, because the answer is JSON.
  auto text = read(proj_, "notes.md");
  // The content field itself still holds the raw byte, as the loop above checked; the replacement
  // happens on the way to JSON. The lone 0x89 becomes U+FFFD, written as an ASCII escape, and the
  // expected text includes the JSON quotes.
  EXPECT_EQ(dump_json(to_json(*text)["content"]), "\"\\ufffdPNG body\"");
}

// Separates two kinds of escape, each with its own message: a path that climbs out by its text,
// and a path that looks fine but passes through a link leading outside. Leading slashes, doubled
// slashes and "." parts are accepted and resolve inside the base.
TEST_F(FileBrowsingTest, ReadsStayInsideTheBase) {
  // One link to an outside file, one to an outside folder and one to a file within the project.
  // The last must keep working, so refusing links outright would fail this test.
  ASSERT_EQ(::symlink((root_ + "/secret.txt").c_str(), (proj_ + "/leak.txt").c_str()), 0);
  ASSERT_EQ(::symlink((root_ + "/proj2").c_str(), (proj_ + "/other").c_str()), 0);
  ASSERT_EQ(::symlink((proj_ + "/src/a.go").c_str(), (proj_ + "/alias.go").c_str()), 0);

  struct Case {
    std::string base, file, error;  // empty error: read
  };
  // In the third refusal, src/../../proj2/b.txt goes from src up to proj, up again to the root and
  // then into proj2, so the climb shows only once the whole path is resolved. An empty base is
  // refused even though the file part is valid.
  const std::vector<Case> cases = {
      {proj_, "/src/a.go", ""},
      {proj_, "src/a.go", ""},
      {proj_ + "/", "//src/./a.go", ""},
      {proj_, "alias.go", ""},  // a link that stays inside
      {proj_, "../secret.txt", "无效的路径"},
      {proj_, "../proj2/b.txt", "无效的路径"},  // "proj2" merely starts with "proj"
      {proj_, "src/../../proj2/b.txt", "无效的路径"},
      {proj_, "leak.txt", "无效的路径（symlink指向外部目录）"},
      {proj_, "other/b.txt", "无效的路径（symlink指向外部目录）"},
      {proj_, "missing.txt", "文件不存在"},
      {proj_, "src", "路径是目录，不是文件"},
      {"", "src/a.go", "基础路径不能为空"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base + " + " + c.file);
    auto r = read(c.base, c.file);
    if (c.error.empty()) {
      // ASSERT rather than EXPECT, because the next line dereferences the result, which is
      // undefined when it holds an error. A failure here leaves the test and skips the remaining
      // rows.
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->content, "package a\n");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
  // The answer names the file relative to the base, without the leading slash that the request
  // carried.
  EXPECT_EQ(read(proj_, "/src/a.go")->path, "src/a.go");
}

// A listing holds real folders only: files, links, dot folders and $RECYCLE.BIN are left out.
TEST_F(FileBrowsingTest, BrowseListsVisibleSubfoldersOnly) {
  for (auto name : {".git", "$RECYCLE.BIN", "src", "Zeta", "alpha"}) fs::create_directories(proj_ + "/" + name);
  write_file(proj_ + "/a.txt", "x");
  // The link's target is an existing folder, so its absence from the result shows that a link is
  // not listed even when it leads to a folder.
  ASSERT_EQ(::symlink(root_.c_str(), (proj_ + "/up").c_str()), 0);

  // The "." and "src/.." parts cancel out and the trailing slash goes, so current_path must come
  // back as plain proj_.
  const auto r = svc_.browse_path(proj_ + "/./src/../");
  EXPECT_TRUE(r.is_valid);
  EXPECT_EQ(r.current_path, proj_);
  EXPECT_EQ(r.parent_path, root_);
  std::vector<std::string> names;
  for (const auto& e : r.entries) {
    names.push_back(e.name);
    EXPECT_TRUE(e.is_dir);
    EXPECT_EQ(e.size, 0);
    EXPECT_EQ(e.path, proj_ + "/" + e.name);
  }
  // Names sort by byte value, which puts upper case first: Z is 0x5A and a is 0x61, so Zeta
  // precedes alpha.
  EXPECT_EQ(names, (std::vector<std::string>{"Zeta", "alpha", "src"}));

  const auto root = svc_.browse_path("/");
  EXPECT_TRUE(root.is_valid);
  // The root is its own parent, so going up from there stays in place.
  EXPECT_EQ(root.parent_path, "/");

  // An empty path is a valid request here, answered with the list of starting points;
  // validate_path refuses the same input.
  const auto drives = svc_.browse_path("");
  EXPECT_TRUE(drives.is_valid);
  EXPECT_EQ(drives.current_path, "");
  ASSERT_FALSE(drives.drives.empty());
  EXPECT_EQ(drives.drives.front(), "/");
  const Json j = to_json(drives);
  // With nothing to list, entries is still an array rather than null, and the error key is absent
  // rather than empty.
  EXPECT_EQ(j["entries"], Json::array());
  EXPECT_FALSE(j.contains("error"));

  struct Case {
    std::string path, error;
  };
  for (const auto& c : std::vector<Case>{{proj_ + "/nope", "路径不存在"}, {proj_ + "/a.txt", "路径不是目录"}}) {
    const auto bad = svc_.browse_path(c.path);
    EXPECT_FALSE(bad.is_valid);
    EXPECT_EQ(bad.error, c.error);
    EXPECT_TRUE(bad.entries.empty());
  }
}

// Checks a path as a candidate project folder first, then makes folders and tries the names that
// must be refused.
TEST_F(FileBrowsingTest, ValidateAndCreateFolders) {
  write_file(proj_ + "/file.txt", "x");
  struct Case {
    std::string path;
    bool is_valid, exists, is_dir, writable, can_create;
    std::string error;
  };
  // A path is valid when it is a folder already or when exactly one level is missing: proj/new can
  // be created, proj/no/deeper cannot because its parent is missing too. An existing file reports
  // exists but is neither valid nor a folder, and a path below it fails on its parent.
  const std::vector<Case> cases = {
      {proj_, true, true, true, true, true, ""},
      {proj_ + "/new", true, false, false, false, true, ""},
      {proj_ + "/file.txt", false, true, false, false, false, "路径不是目录"},
      {proj_ + "/file.txt/sub", false, false, false, false, false, "父路径不是目录"},
      {proj_ + "/no/deeper", false, false, false, false, false, "父目录不存在"},
      {"", false, false, false, false, false, "路径不能为空"},
      // Read against the server's own folder, these would all lead somewhere.
      {".", false, false, false, false, false, std::string(kErrPathNotAbsolute)},
      {"./data", false, false, false, false, false, std::string(kErrPathNotAbsolute)},
      {"relproj", false, false, false, false, false, std::string(kErrPathNotAbsolute)},
      {"~/code/app", false, false, false, false, false, std::string(kErrPathNotAbsolute)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto r = svc_.validate_path(c.path);
    EXPECT_EQ(r.is_valid, c.is_valid);
    EXPECT_EQ(r.exists, c.exists);
    EXPECT_EQ(r.is_dir, c.is_dir);
    EXPECT_EQ(r.writable, c.writable);
    EXPECT_EQ(r.can_create, c.can_create);
    EXPECT_EQ(r.error, c.error);
  }

  ASSERT_TRUE(svc_.create_folder(proj_, "made"));
  // The struct keyword is needed because stat is also the name of a function, which would
  // otherwise hide the type.
  struct stat st {};
  ASSERT_EQ(::stat((proj_ + "/made").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // Creating the same folder twice is an error, not a silent success, so a caller can tell a new
  // folder from an old one.
  auto again = svc_.create_folder(proj_, "made");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "文件夹已存在");
  // A trailing slash on the parent is tolerated, and a name may hold spaces, dots and non-ASCII
  // letters.
  ASSERT_TRUE(svc_.create_folder(proj_ + "/", "新 folder.d"));
  EXPECT_TRUE(fs::is_directory(proj_ + "/新 folder.d"));

  // A name is one folder directly in the parent: nothing in it may climb,
  // nest or pass through a link, here one to a folder outside the project.
  const std::string outside = proj_ + "-outside";
  fs::create_directories(outside);
  fs::create_directory_symlink(outside, proj_ + "/out");
  // The target is never made, so a check that follows links would find nothing at this name. The
  // expected answer below is that the name is already taken, which requires looking at the link
  // itself.
  fs::create_symlink(outside + "/dangling", proj_ + "/dangles");
  const std::string rule(project::kFolderNameRuleText);
  struct Refusal {
    std::string parent, name, error;
  };
  // Empty input is refused first, then a bad parent, then a bad name, then a name in use. The
  // backslash counts as a separator even here. The name with a NUL byte is built with an explicit
  // length of 3, since a plain literal would end at "a".
  for (const auto& c : std::vector<Refusal>{{"", "a", "父路径和文件夹名称不能为空"},
                                            {proj_, "", "父路径和文件夹名称不能为空"},
                                            {proj_ + "/nope", "a", "父目录不存在"},
                                            {proj_ + "/file.txt", "a", "父路径不是目录"},
                                            {proj_, "../x", rule},
                                            {proj_, "..", rule},
                                            {proj_, ".", rule},
                                            {proj_, "x/y/z", rule},
                                            {proj_, "/x", rule},
                                            {proj_, "x/", rule},
                                            {proj_, "out/x", rule},
                                            {proj_, "out\\x", rule},
                                            {proj_, std::string("a\0b", 3), rule},
                                            {proj_, "out", "文件夹已存在"},
                                            {proj_, "dangles", "文件夹已存在"}}) {
    SCOPED_TRACE(c.parent + " + " + c.name);
    auto r = svc_.create_folder(c.parent, c.name);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
  EXPECT_TRUE(fs::is_empty(outside)) << "nothing was made through the link";
  // A refusal must also leave nothing behind: "/x", "x/" or "x/y/z" taken as a path would have
  // left x in the project, and "../x" would have left it one level up.
  EXPECT_FALSE(fs::exists(proj_ + "/x"));
  EXPECT_FALSE(fs::exists(fs::path(proj_).parent_path() / "x"));
}

// The system reads a path only up to a NUL byte, so "new\0x" would be taken
// for "new": every operation must refuse such a path instead.
TEST_F(FileBrowsingTest, PathsWithANulByteNameNoFile) {
  // Built by count, because a string made from the literal "\0" would be empty.
  const std::string nul(1, '\0');
  // Cut at the NUL, the second path would name a folder that can be created and the third the
  // project folder itself. Both would then pass validation, so these rows fail if the path is
  // shortened anywhere.
  for (const std::string& p : {nul, proj_ + "/new" + nul + "x", proj_ + nul}) {
    SCOPED_TRACE(p);
    const auto v = svc_.validate_path(p);
    EXPECT_FALSE(v.is_valid);
    EXPECT_FALSE(v.can_create);
    EXPECT_FALSE(v.exists);
    // Both sides are std::string, so the comparison runs past the NUL and requires the message to
    // carry the path uncut.
    EXPECT_EQ(v.error, "stat " + p + ": Invalid argument");

    const auto b = svc_.browse_path(p);
    EXPECT_FALSE(b.is_valid);
    EXPECT_EQ(b.error, "stat " + p + ": Invalid argument");
  }

  // Cut short, the parent would be the existing project folder and the call would make "a" in it;
  // the check below proves it did not.
  auto made = svc_.create_folder(proj_ + nul + "x", "a");
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message(), "父目录不存在");
  EXPECT_FALSE(fs::exists(proj_ + "/a"));

  // "a.go\0.png" is neither a.go nor a binary file's size.
  auto content = read(proj_, "src/a.go" + nul + ".png");
  ASSERT_FALSE(content);
  EXPECT_EQ(content.error().message(), "无效的路径");
  EXPECT_EQ(content.error().kind(), ErrorKind::Invalid);
}

// ---- projects on the database ----------------------------------------------------

class ProjectServiceTest : public RepoTest {
 protected:
  // Builds the service on the fixture's database and prepares two folders and one file to serve as
  // project paths.
  void SetUp() override {
    RepoTest::SetUp();
    // A skip or fatal failure in the base SetUp returns from that function only. Without this
    // check the lines below would still run on a fixture that is not ready.
    if (IsSkipped() || HasFatalFailure()) return;
    projects_ = std::make_unique<repo::ProjectRepository>(base());
    workflows_ = std::make_unique<repo::WorkflowTemplateRepository>(base());
    svc_ = std::make_unique<Service>(*projects_, *workflows_);
    folders_ = std::make_unique<TempDir>("orbana-folders");
    for (auto d : {"x", "y"}) fs::create_directories(folder(d));
    write_file(folder("file"), "x");
  }
  // Only composes a path and creates nothing, so a name that SetUp did not make, such as
  // "missing", stays missing.
  std::string folder(std::string_view name) const { return (folders_->path() / name).string(); }

  // Stores a template directly through its repository so that projects have a real id to bind to.
  // It uses EXPECT because ASSERT works only in functions that return void.
  Uuid add_template() {
    model::WorkflowTemplate t;
    t.id = Uuid::random();
    t.name = "team";
    EXPECT_TRUE(workflows_->create(ctx(), t));
    return t.id;
  }
  // Goes through the service's own checks, so local_path must be an absolute path to an existing
  // folder. A failed creation is recorded and yields an empty project, which avoids dereferencing
  // an error.
  model::Project add_project(std::string local_path, std::optional<Uuid> team = std::nullopt) {
    auto p = svc_->create(ctx(), {.name = "p", .local_path = std::move(local_path), .workflow_template_id = team});
    EXPECT_TRUE(p) << p.error().message();
    return p ? *p : model::Project{};
  }

  // The service is declared after the repositories it was given and so is destroyed before them.
  std::unique_ptr<repo::ProjectRepository> projects_;
  std::unique_ptr<repo::WorkflowTemplateRepository> workflows_;
  std::unique_ptr<Service> svc_;
  std::unique_ptr<TempDir> folders_;  // x and y are folders, file is not
};

// What create and update refuse as a project's folder, and why.
std::vector<std::pair<std::string, std::string_view>> refused_folders(const std::string& file,
                                                                      const std::string& missing) {
  // A single space is not absolute, and neither is the empty string. A path below a file counts as
  // missing, while the file itself gets the separate answer that it is not a folder.
  return {{"relproj", kErrPathNotAbsolute},   {"./data", kErrPathNotAbsolute}, {"~/code/app", kErrPathNotAbsolute},
          {" ", kErrPathNotAbsolute},         {"", kErrPathNotAbsolute},       {missing, kErrFolderMissing},
          {file + "/below", kErrFolderMissing}, {file, kErrNotAFolder}};
}

// Fields left out get defaults, and existing_repo_url is used as the repository URL only when
// repository_url is not given. The values are read back by id, so the test covers what was stored
// and not just what create returned.
TEST_P(ProjectServiceTest, CreateDefaultsAndRepositoryUrl) {
  auto a = svc_->create(ctx(), {.name = "a", .local_path = folder("x"), .existing_repo_url = "git@h:a.git"});
  ASSERT_TRUE(a);
  auto stored = svc_->get_by_id(ctx(), a->id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->type, "service");
  EXPECT_EQ(stored->mode, "new");
  EXPECT_EQ(stored->status, "draft");
  EXPECT_EQ(stored->repository_url, "git@h:a.git");

  auto b = svc_->create(ctx(), {.name = "b",
                                .type = "frontend",
                                .mode = "existing",
                                .local_path = folder("y"),
                                .existing_repo_url = "ignored",
                                .repository_url = "https://h/b.git"});
  ASSERT_TRUE(b);
  EXPECT_EQ(svc_->get_by_id(ctx(), b->id)->repository_url, "https://h/b.git");
  EXPECT_EQ(svc_->get_by_id(ctx(), b->id)->mode, "existing");
  EXPECT_EQ(svc_->list(ctx())->size(), 2u);

  for (const auto& [path, why] : refused_folders(folder("file"), folder("missing"))) {
    SCOPED_TRACE(path);
    auto r = svc_->create(ctx(), {.name = "c", .local_path = path});
    ASSERT_FALSE(r);
    EXPECT_TRUE(is_invalid(r.error()));
    EXPECT_EQ(r.error().message(), why);
  }
  // The count is still two after the refused requests, so none of them left a row behind.
  EXPECT_EQ(svc_->list(ctx())->size(), 2u);
}

// An update keeps what the request leaves out, with one exception: a request without
// workflowTemplateId removes the binding. A client that wants to keep the template must send its
// id each time.
TEST_P(ProjectServiceTest, UpdateChecksAndRebindsTheTemplate) {
  const Uuid team = add_template();
  const auto p = add_project(folder("x"), team);

  // The request pairs a valid new name with an unknown template. The name must stay "p"
  // afterwards, so the template has to be checked before anything is written.
  auto refused = svc_->update(ctx(), p.id, *parse_update_project_request(
                                               Json{{"name", "renamed"}, {"workflowTemplateId", Uuid::random().to_string()}}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "指定的工作流模板不存在");
  EXPECT_EQ(svc_->get_by_id(ctx(), p.id)->name, "p");

  // An empty status that is present is written as empty. Only an absent field means "keep", as
  // local_path shows below.
  auto renamed = svc_->update(ctx(), p.id, *parse_update_project_request(Json{{"status", ""}, {"name", "n2"}}));
  ASSERT_TRUE(renamed) << renamed.error().message();
  const auto stored = *svc_->get_by_id(ctx(), p.id);
  EXPECT_EQ(stored.name, "n2");
  EXPECT_EQ(stored.status, "");
  EXPECT_EQ(stored.local_path, folder("x"));
  EXPECT_FALSE(stored.workflow_template_id.has_value());  // left out: unbound

  ASSERT_TRUE(svc_->update(ctx(), p.id, *parse_update_project_request(Json{{"workflowTemplateId", team.to_string()}})));
  EXPECT_EQ(svc_->get_by_id(ctx(), p.id)->workflow_template_id, team);
  // A malformed id already fails while the request is parsed, so it can never be mistaken for an
  // absent one, which would unbind the template.
  EXPECT_FALSE(parse_update_project_request(Json{{"workflowTemplateId", "nope"}}));

  auto missing = svc_->update(ctx(), Uuid::random(), {});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("failed to find project: "));
}

// A new folder is checked as create checks it; the stored one, sent back
// with the rest of the form, is not looked at again.
TEST_P(ProjectServiceTest, UpdateRefusesAFolderCreateWouldRefuse) {
  const auto p = add_project(folder("x"));
  // Each bad folder comes with a new name, so checking the stored name as well shows that the
  // update is refused as a whole and not partly applied.
  for (const auto& [path, why] : refused_folders(folder("file"), folder("missing"))) {
    SCOPED_TRACE(path);
    auto r = svc_->update(ctx(), p.id, {.name = "renamed", .local_path = path});
    ASSERT_FALSE(r);
    EXPECT_TRUE(is_invalid(r.error()));
    EXPECT_EQ(r.error().message(), why);
    const auto stored = *svc_->get_by_id(ctx(), p.id);
    EXPECT_EQ(stored.local_path, folder("x"));
    EXPECT_EQ(stored.name, "p");
  }
  ASSERT_TRUE(svc_->update(ctx(), p.id, {.local_path = folder("y")}));
  EXPECT_EQ(svc_->get_by_id(ctx(), p.id)->local_path, folder("y"));

  // The stored folder now no longer exists, and sending its path back must still work. Otherwise a
  // project whose folder was removed could not even be renamed.
  fs::remove(folder("y"));
  auto kept = svc_->update(ctx(), p.id, {.name = "n", .local_path = folder("y")});
  ASSERT_TRUE(kept) << kept.error().message();
  EXPECT_EQ(kept->name, "n");
}

// Lists a stored project's folder by a path relative to that folder. The tree mixes hidden
// entries, a link to the outside and a similarly named sibling to test the boundary.
TEST_P(ProjectServiceTest, ListFilesStaysInsideTheProject) {
  TempDir dir("orbana-project");
  const std::string root = dir.path().string();
  const std::string proj = root + "/proj";
  // Windows is an ordinary folder name here and must be listed, as must the file $tmp; only the
  // names starting with a dot are hidden.
  for (auto d : {"Zeta", "src", ".git", "Windows"}) fs::create_directories(proj + "/" + d);
  for (auto f : {"alpha.txt", "$tmp", ".env", "B.md"}) write_file(proj + "/" + f, "x");
  write_file(proj + "/src/main.go", "package main");
  write_file(root + "/proj2/secret.txt", "s");
  fs::create_directories(root + "/empty");
  ASSERT_EQ(::symlink((root + "/proj2").c_str(), (proj + "/escape").c_str()), 0);

  const auto p = add_project(proj);
  auto top = svc_->list_files(ctx(), p.id, "");
  ASSERT_TRUE(top) << top.error().message();
  EXPECT_EQ(top->path, "/");
  std::vector<std::string> names;
  for (const auto& f : *top->files) names.push_back(f.name + (f.is_dir ? "/" : ""));
  // The link is listed as what it is, not followed.
  EXPECT_EQ(names, (std::vector<std::string>{"Windows/", "Zeta/", "src/", "$tmp", "B.md", "alpha.txt", "escape"}));
  // Entries at the top carry a path without a leading slash, while entries of a subfolder have
  // one, as /src/main.go does below.
  EXPECT_EQ(top->files->front().path, "Windows");
  EXPECT_EQ(svc_->list_files(ctx(), p.id, "/")->path, "/");

  auto src = svc_->list_files(ctx(), p.id, "src/");
  ASSERT_TRUE(src);
  EXPECT_EQ(src->path, "/src");
  ASSERT_EQ(src->files->size(), 1u);
  EXPECT_EQ((*src->files)[0].path, "/src/main.go");
  // "package main" is 7 + 1 + 4 = 12 bytes.
  EXPECT_EQ((*src->files)[0].size, 12);

  // Climbing stops at the project root: both ".." parts are dropped there and /Windows remains.
  // The request therefore succeeds, but on the project's own folder.
  auto climbed = svc_->list_files(ctx(), p.id, "../../Windows");
  ASSERT_TRUE(climbed) << climbed.error().message();
  EXPECT_EQ(climbed->path, "/Windows");  // the project's own folder
  EXPECT_EQ(to_json(*climbed)["files"], Json());  // no visible entry: null

  // By the same rule this becomes /proj2 inside the project, which does not exist. The real
  // sibling is never reached, hence "not found" and not a refusal.
  auto sibling = svc_->list_files(ctx(), p.id, "../proj2");
  ASSERT_FALSE(sibling);
  EXPECT_EQ(sibling.error().message(), "路径不存在");
  // The link appears in the listing above, but asking for its contents would follow it out of the
  // project and is refused.
  auto escaped = svc_->list_files(ctx(), p.id, "escape");
  ASSERT_FALSE(escaped);
  EXPECT_EQ(escaped.error().message(), "无效的路径（symlink指向外部目录）");

  // A stored path with a trailing separator lists its root normally.
  const auto trailing = add_project(proj + "/");
  // The same seven visible entries as before: three folders, three files and the link.
  EXPECT_EQ(svc_->list_files(ctx(), trailing.id, "")->files->size(), 7u);
  // Only a row written elsewhere can have no path: the service needs one
  // from the root.
  auto emptied = add_project(proj);
  // Written through the repository because the service refuses an empty folder on both create and
  // update.
  emptied.local_path = "";
  ASSERT_TRUE(projects_->update(ctx(), emptied));
  auto no_path = svc_->list_files(ctx(), emptied.id, "");
  ASSERT_FALSE(no_path);
  EXPECT_EQ(no_path.error().message(), "项目未设置本地路径");
}

// TEST_P tests do not run until their suite is instantiated with parameters.
ORBANA_REPO_TEST_SUITE(ProjectServiceTest);

}  // namespace
}  // namespace orbana::project
