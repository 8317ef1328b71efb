/*
 * Puts the catalogue's services and handlers on the test server and supplies the uploads to feed
 * them. ApiTest::SetUp calls mount(), which opens the catalogue, builds repositories, then
 * services, then handlers, and registers the routes before the server starts. The free helpers
 * work apart from the fixture: zip_of makes an archive in memory, form_body wraps it as an upload,
 * and files_below lists what ended up on disk. post_form and form_call join these to the server.
 */
#pragma once
// For the catalogue route tests: the catalogue repositories of the service
// tests' fixture, every catalogue service over them, and the skill,
// registry, knowledge, subagent, command, rule and settings handlers on the
// real router over loopback.
//
// The assets folder's own path holds ".git", so a copy rule that tested the
// whole path rather than the path inside a clone would skip every file.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "api/test_api_fixture.h"
#include "api/command_handler.h"
#include "api/knowledge_handler.h"
#include "api/registry_handler.h"
#include "api/rule_handler.h"
#include "api/settings_handler.h"
#include "api/skill_handler.h"
#include "api/subagent_handler.h"
#include "repo/knowledge_base_repository.h"
#include "repo/secret_box.h"
#include "repo/skill_registry_repository.h"
#include "service/knowledge/service.h"
#include "service/packagefs/zip_writer.h"
#include "service/settings/service.h"
#include "service/skill/registry_service.h"
#include "service/skill/service.h"
#include "service/skill/test_catalogue.h"

namespace orbana::api::testing {

namespace fs = std::filesystem;

// A multipart/form-data body: text fields, then at most one file part.
struct Form {
  std::vector<std::pair<std::string, std::string>> fields{};
  std::string file_name{};  // no file part when empty
  std::string file_data{};
};

// Must not occur in a field or in the file data, or the reader would see the part end there.
inline constexpr std::string_view kBoundary = "catalogue-test-boundary";

// Names and values go in as they are, without escaping, so a quote or line break in a name would
// spoil the part's header. file_data is ignored when file_name is empty. A form with neither
// fields nor a file gives just the closing boundary line.
inline std::string form_body(const Form& f) {
  std::string b;
  for (const auto& [k, v] : f.fields) {
    b += "--" + std::string(kBoundary) + "\r\nContent-Disposition: form-data; name=\"" + k + "\"\r\n\r\n" + v + "\r\n";
  }
  if (!f.file_name.empty()) {
    b += "--" + std::string(kBoundary) + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
         f.file_name + "\"\r\nContent-Type: application/zip\r\n\r\n" + f.file_data + "\r\n";
  }
  b += "--" + std::string(kBoundary) + "--\r\n";
  return b;
}

// Name -> content; a name ending in "/" is a folder entry.
inline std::string zip_of(const std::vector<std::pair<std::string, std::string>>& entries) {
  packagefs::ZipWriter w;
  for (const auto& [name, content] : entries) {
    // The empty check comes first because back() on an empty string is undefined. The content
    // given for a folder entry is dropped.
    if (!name.empty() && name.back() == '/') {
      w.add_folder(name);
    } else {
      w.add_file(name, content);
    }
  }
  auto bytes = std::move(w).finish();
  // The message is evaluated only when the check fails, so error() is never read on a good result.
  // The empty string returned after a failure lets the test run on.
  EXPECT_TRUE(bytes) << bytes.error().message();
  return bytes ? *bytes : std::string();
}

// Every file below `root` as "relative/path", sorted.
inline std::vector<std::string> files_below(const fs::path& root) {
  std::vector<std::string> out;
  std::error_code ec;
  // A root that does not exist gives an empty list, so a test can use this to check that a folder
  // is gone.
  if (!fs::exists(root, ec)) return out;
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); ++it) {
    // is_directory() follows links, so without the second test a link to a folder would be left
    // out of the list.
    if (!it->is_directory() || it->is_symlink()) out.push_back(fs::relative(it->path(), root).string());
  }
  // Directory iteration has no fixed order; sorting lets a test compare against a literal list.
  std::sort(out.begin(), out.end());
  return out;
}

// The catalogue repositories come from CatalogueParts and the server from ApiTest; this class adds
// the services and handlers between them.
class CatalogueApiTest : public ApiTest, public skill::testing::CatalogueParts {
 protected:
  void mount(http::RouteGroup& api) override {
    open_catalogue(base(), "orbana.git-assets");
    // A fatal assertion in open_catalogue leaves only that function, so the failure has to be
    // asked for here, before the repositories are dereferenced below.
    if (HasFatalFailure()) return;
    repo::SecretBox::Key key{};
    // A fixed key is enough, because one box is handed to both repositories that need it.
    key.fill(5);
    box_ = std::make_unique<repo::SecretBox>(key);
    const auto b = base();
    registries = std::make_unique<repo::SkillRegistryRepository>(b, *box_);
    knowledge_bases = std::make_unique<repo::KnowledgeBaseRepository>(b, *box_);

    skill_svc = std::make_unique<skill::Service>(
        skill::Repositories{.skills = *skills,
                            .agent_bindings = *agent_skills,
                            .agents = *agents,
                            .subagent_bindings = subagent_skills.get(),
                            .command_bindings = command_skills.get(),
                            .subagents = subagents.get(),
                            .commands = commands.get()},
        skills_dir(), logger_);
    registry_svc = std::make_unique<skill::RegistryService>(*registries, *skills);
    knowledge_svc = std::make_unique<knowledge::Service>(*knowledge_bases);
    subagent_svc = std::make_unique<subagent::Service>(
        subagent::Service::Deps{*subagents, *agent_subagents, *agents, subagent_skills.get(), skills.get()},
        assets() + "/subagents", logger_);
    command_svc = std::make_unique<command::Service>(
        command::Service::Deps{*commands, *agent_commands, *agents, command_skills.get(), skills.get()},
        assets() + "/commands", logger_);
    rule_svc = std::make_unique<rule::Service>(rule::Service::Deps{*rules, *agent_rules, *agents},
                                               assets() + "/rules", logger_);
    settings_svc =
        std::make_unique<settings::Service>(*settings, *agent_settings, *agents, assets() + "/settings", logger_);

    // import_options() is called here, during ApiTest::SetUp, so whatever an override relies on
    // must be ready before that SetUp runs.
    skill_handler =
        std::make_unique<SkillHandler>(*skill_svc, skills_dir(), 5 << 20, outside_waits, slow_work, import_options());
    registry_handler = std::make_unique<RegistryHandler>(*registry_svc, outside_waits);
    knowledge_handler = std::make_unique<KnowledgeHandler>(*knowledge_svc, outside_waits);
    subagent_handler = std::make_unique<SubagentHandler>(*subagent_svc, assets() + "/subagents", 2 << 20);
    command_handler = std::make_unique<CommandHandler>(*command_svc, assets() + "/commands", 2 << 20);
    rule_handler = std::make_unique<RuleHandler>(*rule_svc, assets() + "/rules", 2 << 20);
    // Of the handlers built here, only this one is given the import gate.
    settings_handler = std::make_unique<SettingsHandler>(*settings_svc, imports);

    skill_handler->register_routes(api);
    registry_handler->register_routes(api);
    knowledge_handler->register_routes(api);
    subagent_handler->register_routes(api);
    command_handler->register_routes(api);
    rule_handler->register_routes(api);
    settings_handler->register_routes(api);
  }

  void TearDown() override {
    // Stops the server before the handlers go. server_ belongs to the base class, so left to the
    // destructors it would outlive the handlers its routes call.
    ApiTest::TearDown();
    skill_handler.reset();
    registry_handler.reset();
    knowledge_handler.reset();
    subagent_handler.reset();
    command_handler.reset();
    rule_handler.reset();
    settings_handler.reset();
  }

  // What the import routes may reach; tests that import override it.
  virtual SkillImportOptions import_options() { return {}; }

  // Given to both the skill service and the skill handler, so the two work on the same folder.
  std::string skills_dir() const { return assets() + "/skills"; }

  // The boundary in the header has to match the one form_body writes, so both take it from
  // kBoundary. The status is left unchecked; form_call is the variant that checks it and reads the
  // JSON.
  http::ClientResponse post_form(const std::string& path, const Form& f) {
    http::Headers h;
    h.set("Content-Type", "multipart/form-data; boundary=" + std::string(kBoundary));
    return raw("POST", path, form_body(f), std::move(h));
  }
  Json form_call(const std::string& path, const Form& f, int want_status) {
    return answer_json(post_form(path, f), "POST", path, want_status);
  }

  // Members are destroyed from the bottom up: handlers, then slots and gate, then services, then
  // the repositories and this box. A new member belongs below whatever it refers to.
  std::unique_ptr<repo::SecretBox> box_;
  std::unique_ptr<repo::SkillRegistryRepository> registries;
  std::unique_ptr<repo::KnowledgeBaseRepository> knowledge_bases;
  std::unique_ptr<skill::Service> skill_svc;
  std::unique_ptr<skill::RegistryService> registry_svc;
  std::unique_ptr<knowledge::Service> knowledge_svc;
  std::unique_ptr<subagent::Service> subagent_svc;
  std::unique_ptr<command::Service> command_svc;
  std::unique_ptr<rule::Service> rule_svc;
  std::unique_ptr<settings::Service> settings_svc;
  // Two separate sets of slots with default limits, so places taken in one do not reduce the
  // other. A test can hold slots here to see how a route answers when none is left.
  OutsideSlots outside_waits{OutsideSlots::Limits{}};
  OutsideSlots slow_work{OutsideSlots::Limits{}};
  teampackage::ImportGate imports;
  std::unique_ptr<SkillHandler> skill_handler;
  std::unique_ptr<RegistryHandler> registry_handler;
  std::unique_ptr<KnowledgeHandler> knowledge_handler;
  std::unique_ptr<SubagentHandler> subagent_handler;
  std::unique_ptr<CommandHandler> command_handler;
  std::unique_ptr<RuleHandler> rule_handler;
  std::unique_ptr<SettingsHandler> settings_handler;
};

}  // namespace orbana::api::testing
