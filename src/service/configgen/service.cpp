/*
 * Builds a role's configuration folder from its bindings, hands it to runs, copies skills into a
 * project and previews a role. A run enters through folder_for_run, which compares the current
 * generation's stamp with a fresh digest of the sources and calls generate_held when they differ;
 * generate_agent_config reaches the same function directly. Both take the role's lock first, and
 * generate_held relies on that. The hold a run receives is a Lease, which shares the locks, reader
 * counts and logins in Homes with the service and tidies its generation when it ends. Project
 * generation and the preview take no role lock.
 */
#include "service/configgen/service.h"

#include "service/configgen/login_keeper.h"

#include <sys/stat.h>


#include <cerrno>
#include <filesystem>
#include <map>

#include "service/markdownasset/content_files.h"
#include "service/packagefs/copy.h"
#include "service/skill/asset_name.h"

namespace orbana::configgen {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDefaultConfigDir = ".claude";

// The ids of a binding list; a failure is the named warning and no ids.
template <class Fn>
std::vector<Uuid> ids_or_warn(log::Logger& logger, std::string_view warning, Fn&& read) {
  auto ids = read();
  if (ids) return std::move(*ids);
  logger.warn(warning, {log::err(ids.error())});
  return {};
}

Json items_json(const std::vector<PreviewAssetItem>& items) {
  Json out = Json::array();
  for (const auto& i : items) out.push_back(Json{{"id", i.id.to_string()}, {"name", i.name}, {"description", i.description}});
  return out;
}

// Copies a catalogue file <folder>/<name>.md to <target>/<name>.md, whole.
Status copy_markdown(const std::string& folder, const std::string& name, const std::string& target,
                     std::string_view read_step) {
  if (!skill::is_plain_component(name)) return fail(ErrorKind::Invalid, traversal_error_text(name));
  const markdown_asset::ContentFiles source(folder);
  // The result of path_of is dereferenced without a test of its own, so the name check above has
  // to stay ahead of this line.
  auto bytes = read_regular_file(source.path_of(name)->string());
  if (!bytes) return fail_wrap(read_step, bytes.error());
  return markdown_asset::ContentFiles(target).write(name, *bytes);
}

}  // namespace

Json to_json(const PreviewAgentConfigResult& p) {
  Json j;
  j["agentId"] = p.agent_id.to_string();
  j["agentName"] = p.agent_name;
  j["skills"] = items_json(p.skills);
  j["commands"] = items_json(p.commands);
  j["subagents"] = items_json(p.subagents);
  j["rules"] = items_json(p.rules);
  j["settings"] = items_json(p.settings);
  // Counts are taken from the lists themselves, so a row the preview could not read is missing
  // from both.
  j["skillsCount"] = p.skills.size();
  j["commandsCount"] = p.commands.size();
  j["subagentsCount"] = p.subagents.size();
  j["rulesCount"] = p.rules.size();
  j["settingsCount"] = p.settings.size();
  return j;
}

// Each copy step raises its own field after a successful copy, and generate_held puts the totals
// into the closing log line and the result.
struct Service::Counts {
  std::int64_t skills = 0;
  std::int64_t subagents = 0;
  std::int64_t commands = 0;
  std::int64_t rules = 0;
  std::int64_t settings = 0;
};

// The skills one run collects, each read once however many ways it is bound.
class Service::SkillSet {
 public:
  SkillSet(const repo::SkillRepository& repo, log::Logger& logger, std::string_view read_warning = "获取Skill失败")
      : repo_(repo), logger_(logger), read_warning_(read_warning) {}

  void add(const ContextPtr& ctx, const Uuid& id) {
    // Tested before the read, so a skill bound to the role and to two of its commands is read
    // once, not three times. A failed read stores nothing: the next binding that names the id
    // tries again and may warn again.
    if (skills_.contains(id)) return;
    auto s = repo_.find_by_id(ctx, id);
    if (!s) {
      logger_.warn(read_warning_, {log::str("skill_id", id.to_string()), log::err(s.error())});
      return;
    }
    skills_.emplace(id, std::move(*s));
  }
  void add_all(const ContextPtr& ctx, const std::vector<Uuid>& ids) {
    for (const auto& id : ids) add(ctx, id);
  }
  const std::map<Uuid, model::Skill>& skills() const { return skills_; }

 private:
  const repo::SkillRepository& repo_;
  log::Logger& logger_;
  // A view, not a copy: the text must outlive the set, as the string literals passed in this code
  // do.
  std::string_view read_warning_;
  // Ordered by key, so skills are copied and listed in id order, not in the order they were bound.
  std::map<Uuid, model::Skill> skills_;
};

// What the holds of runs share with the service: who holds which role, and
// which generations runs are reading.
struct Service::Homes {
  // With no person folder the keeper gets an empty path; joining the two regardless would give
  // "/.credentials.json", a file at the root of the disk.
  Homes(PersonHome p, const Clock& clock)
      : person(std::move(p)),
        logins(person.dir.empty() ? std::string() : person.dir + "/.credentials.json", clock) {}

  // Has to stay declared before `logins`, whose path is built from it: members are initialized in
  // the order of declaration.
  const PersonHome person;
  LoginKeeper logins;
  RoleLocks locks;
  // Guards `readers`, which runs of different roles change at the same time, each holding no more
  // than its own role's lock.
  std::mutex mu;
  std::map<std::string, int> readers;  // generation path -> runs reading it

  int readers_of(const std::string& path) {
    std::lock_guard lock(mu);
    const auto it = readers.find(path);
    return it == readers.end() ? 0 : it->second;
  }
  void count(const std::string& path, int delta) {
    std::lock_guard lock(mu);
    // A path not yet in the map starts at 0. Two runs on one generation take it to 1, 2, back to 1
    // and then 0, where the entry is erased, so the map holds no more than the generations being
    // read.
    if ((readers[path] += delta) <= 0) readers.erase(path);
  }
  // With the role held: a login the CLI refreshed in `g` goes back to the
  // person, what else it wrote into `g` goes home, and `g` goes once it is
  // neither the current generation nor read by a run.
  void tidy(const RoleHome& home, const Generation& g) {
    // The login and the CLI's files are brought home before the removal below, which would take
    // them with it.
    logins.take_back(g.path);
    home.adopt(g);
    const auto current = home.current();
    // When two runs read a replaced generation, the first to end finds one reader left and keeps
    // it; the second finds none and removes it. A role with no current generation is treated the
    // same way.
    if ((!current || current->path != g.path) && readers_of(g.path) == 0) home.remove(g);
  }
  void tidy_others(const RoleHome& home, const std::string& current) {
    for (const auto& g : home.others(current)) tidy(home, g);
  }
};

// One run's reading of one generation.
class Service::Lease {
 public:
  Lease(std::shared_ptr<Homes> homes, Uuid role, RoleHome home, Generation g)
      : homes_(std::move(homes)),
        role_(role),
        home_(std::move(home)),
        g_(std::move(g)),
        ticket_(homes_->logins.run_starts(g_.path)) {
    // Counted while folder_for_run still holds the role's lock, so no other run can tidy the
    // generation away between its choice and this line.
    homes_->count(g_.path, +1);
  }
  // A copy would end the same ticket and lower the same count a second time.
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease() {
    // Runs on whichever thread drops the last hold, and waits there while the role is being
    // generated. The lock covers all three steps below, so a new run cannot pick the generation up
    // between the count and the removal.
    const auto held = homes_->locks.lock(role_);
    homes_->logins.run_ends(g_.path, ticket_);
    // Lowered before tidy, which asks for the count: with this run still included, the last reader
    // would leave its generation on disk.
    homes_->count(g_.path, -1);
    homes_->tidy(home_, g_);
  }

 private:
  std::shared_ptr<Homes> homes_;
  Uuid role_;
  RoleHome home_;
  Generation g_;
  // Declared after homes_ and g_ because its initializer uses both, the constructor's parameters
  // having been moved from by then.
  std::uint64_t ticket_;
};

// homes_ is built from folders_.person, as `folders` has been moved from by then; folders_ must
// therefore stay declared before homes_. The registry and the clock are kept by reference and have
// to outlive the service.
Service::Service(Repos repos, Folders folders, Downloader downloader, std::shared_ptr<log::Logger> logger,
                 const agent::AdapterRegistry& registry, const Clock& clock)
    : repos_(repos),
      folders_(std::move(folders)),
      downloader_(std::move(downloader)),
      logger_(std::move(logger)),
      registry_(registry),
      clock_(clock),
      homes_(std::make_shared<Homes>(folders_.person, clock)) {}

void Service::set_login_taken_back_callback(std::function<void()> fn) { homes_->logins.on_taken_back(std::move(fn)); }

Result<RoleHome> Service::home_of(const Uuid& role_id) const {
  std::error_code ec;
  const fs::path abs = fs::absolute(fs::path(folders_.data_dir) / role_id.to_string(), ec);
  if (ec) return fail(ErrorKind::Internal, "获取配置目录绝对路径失败: " + ec.message());
  // Normalized as text, without resolving links: the role's folder is itself a link, and resolving
  // it would give one generation's path. With data_dir "./roles" and the working directory /srv,
  // the result is /srv/roles/<role id>.
  return RoleHome(abs.lexically_normal().string());
}

Result<GenerateAgentConfigResult> Service::generate_agent_config(const ContextPtr& ctx,
                                                                 const GenerateAgentConfigRequest& req) {
  const auto held = homes_->locks.lock(req.agent_role_id);
  // Taken before the sources are read, so a change made while they are
  // copied makes the next run write the folder again.
  std::optional<std::uint64_t> stamp;
  // A run that builds on the current folder gets no stamp, since its content also depends on what
  // was there before. The next folder_for_run then writes a clean generation.
  if (req.clean_existing) stamp = sources_stamp(ctx, req.agent_role_id);
  return generate_held(ctx, req, stamp);
}

Result<agent::RunConfigFolder> Service::folder_for_run(const ContextPtr& ctx, const model::AgentRoleConfig& role) {
  const auto held = homes_->locks.lock(role.id);
  auto home = home_of(role.id);
  if (!home) return tl::unexpected(home.error());
  auto current = home->current();
  // Generations left by runs that have ended, or by an earlier process.
  homes_->tidy_others(*home, current ? current->path : std::string());
  if (current) {
    // Taken back before bring_login further down, so a login the CLI refreshed reaches the
    // person's file before the person's login is copied to the role.
    homes_->logins.take_back(current->path);
    home->adopt(*current);
  }
  // Bindings are asked about only when there is no generation. A role whose last binding was
  // removed goes on to the stamp check and has its existing folder rewritten, instead of losing
  // it.
  if (!current && !binds_anything(ctx, role.id)) {
    return agent::RunConfigFolder{.path = {}, .hold = nullptr, .secrets = folders_.person.secrets()};
  }
  const std::uint64_t stamp = sources_stamp(ctx, role.id);
  // A folder stamped 41 whose sources now digest to 42 is written again; with equal stamps it is
  // reused. A generation without a stamp is unequal to any digest and is written again too.
  if (!current || current->stamp != stamp) {
    logger_->info(current ? "Agent配置已过期，重新生成" : "Agent配置尚未生成，开始生成",
                  {log::str("agent_id", role.id.to_string())});
    // Calls generate_held because the role's lock is already held here, and generate_agent_config
    // would ask for it again. The digest just computed is passed on as the new generation's stamp.
    auto written = generate_held(ctx, {.agent_role_id = role.id, .base_agent_type = "", .clean_existing = true}, stamp);
    if (!written) return tl::unexpected(written.error());
    // The result names the role's folder, not the generation behind it, so the new one is read
    // back from the home.
    current = home->current();
    if (!current) return fail(ErrorKind::Unavailable, "替换配置目录失败: " + home->folder());
  }
  // A reused generation has not been through generate_held in this call, so the login and the
  // links are brought up to date here for both cases.
  folders_.person.bring_login(home->cli());
  home->link_cli_entries(*current);
  // Copied out first, because the Lease below takes `*current` over together with its path.
  std::string path = current->path;
  return agent::RunConfigFolder{
      .path = std::move(path),
      .hold = std::make_shared<const Lease>(homes_, role.id, std::move(*home), std::move(*current)),
      .secrets = folders_.person.secrets()};
}

bool Service::keep_session(const model::AgentRoleConfig& role, const std::string& folder,
                           const std::string& session_id) {
  const auto held = homes_->locks.lock(role.id);
  auto home = home_of(role.id);
  // An unusable home and a transcript that was not brought in both answer false, and nothing is
  // linked. Linking comes second so that it finds the transcript in the role's CLI home.
  if (!home || !folders_.person.keep_session(home->cli(), session_id)) return false;
  // Stands for the generation the run was given, which may no longer be the current one. Only its
  // path is known here, so this value serves for linking and not for seeding or placing.
  home->link_cli_entries(Generation{.path = folder, .owned = {}, .stamp = std::nullopt});
  logger_->info("已把角色在 CLI 自己目录中开始的会话带入它的配置目录",
                {log::str("agent_id", role.id.to_string()), log::str("sessionId", session_id)});
  return true;
}

bool Service::binds_anything(const ContextPtr& ctx, const Uuid& id) const {
  // Treating a failed read as "binds nothing" would start the run without its configuration. The
  // || chain below stops at the first hit, so a role with settings needs one read.
  const auto some = [](const auto& list) { return !list || !list->empty(); };
  return some(repos_.agent_settings.find_by_agent_role_id(ctx, id)) ||
         some(repos_.agent_skills.find_by_agent_role_id(ctx, id)) ||
         some(repos_.agent_commands.find_by_agent_role_id(ctx, id)) ||
         some(repos_.agent_subagents.find_subagents_by_agent_role_id(ctx, id)) ||
         some(repos_.agent_rules.find_by_agent_role_id(ctx, id));
}

void Service::seed(const Generation& from, const std::string& target) const {
  // Goes by the names recorded when the generation was written, not by what the folder holds now,
  // so an entry the CLI added beside them is not copied.
  for (const auto& name : from.owned) {
    // Written afresh from the person's and the packages' with the paths of
    // this generation's rules.
    if (name == "opencode.json") continue;
    const std::string source = from.path + "/" + name;
    std::error_code ec;
    // Looks at the entry itself without following a link. An entry that is a link, or is gone,
    // matches neither branch below and is left out.
    const auto st = fs::symlink_status(source, ec);
    Status copied;
    if (fs::is_directory(st)) {
      copied = packagefs::copy_dir(source, target + "/" + name);
    } else if (fs::is_regular_file(st)) {
      copied = packagefs::copy_file(source, target + "/" + name);
    }
    if (!copied) logger_->warn("复制已有配置失败", {log::str("entry", name), log::err(copied.error())});
  }
  // Carried afresh from the person's, or from what the role's CLI kept.
  for (const auto& [rel, signature] : from.carried) {
    std::error_code ec;
    // A second pass, since a carried path may lie inside a folder copied whole above. remove_all
    // treats a path that does not exist as no error.
    fs::remove_all(fs::path(target) / rel, ec);
  }
}

Result<GenerateAgentConfigResult> Service::generate_held(const ContextPtr& ctx, const GenerateAgentConfigRequest& req,
                                                         std::optional<std::uint64_t> stamp) {
  auto role = repos_.agents.find_by_id(ctx, req.agent_role_id);
  if (!role) return fail_wrap("Agent角色不存在", role.error());
  const std::string role_id = req.agent_role_id.to_string();
  auto home = home_of(req.agent_role_id);
  if (!home) return tl::unexpected(home.error());
  // The lasting path, stored on the row and returned to the caller. Files are written to `target`,
  // the new generation's own folder, so the stored path stays right when generations change.
  const std::string& dir = home->folder();

  logger_->info("开始生成Agent配置", {log::str("agent_id", role_id), log::str("agent_name", role->name),
                                      log::str("config_path", dir)});
  const auto previous = home->current();
  // What the CLI wrote into the generation it leaves is the role's to keep
  // before this one is written from it.
  if (previous) home->adopt(*previous);
  auto fresh = home->make_generation();
  if (!fresh) return tl::unexpected(fresh.error());
  // Gone unless it is put in place.
  struct Unplaced {
    const RoleHome& home;
    const Generation* g;
    // Covers the early returns between making the generation and placing it, so an unfinished
    // folder is not left behind. `home` and `fresh` are declared earlier and are still alive when
    // this runs.
    ~Unplaced() {
      if (g != nullptr) home.remove(*g);
    }
  } unplaced{*home, &*fresh};
  const std::string& target = fresh->path;
  // Comes before the copies, so assets read now are written over the older ones. A file whose
  // binding has since been removed stays in the folder on this road; clean_existing is what drops
  // it.
  if (!req.clean_existing && previous) seed(*previous, target);
  std::error_code ec;
  for (const auto* sub : {"skills", "agents", "commands", "rules"}) {
    // Made for each kind, bound or not. A folder that seed has already brought along is not an
    // error.
    fs::create_directories(fs::path(target) / sub, ec);
    if (ec) return fail(ErrorKind::Unavailable, "创建" + std::string(sub) + "目录失败: " + ec.message());
  }

  Counts counts;
  SkillSet skills(repos_.skills, *logger_);
  copy_settings(ctx, req.agent_role_id, target, counts);
  // Directly bound skills are only collected here. The commands and subagents below add theirs to
  // the same set, and copy_skills runs once it is complete.
  skills.add_all(ctx, ids_or_warn(*logger_, "获取绑定的Skill失败",
                                  [&] { return repos_.agent_skills.find_by_agent_role_id(ctx, req.agent_role_id); }));
  copy_commands(ctx, req.agent_role_id, target, skills, counts);
  copy_subagents(ctx, req.agent_role_id, target, skills, counts);
  copy_rules(ctx, req.agent_role_id, target, counts);
  copy_skills(ctx, skills, req.base_agent_type, target, counts);
  // A failure here does not stop the generation, which still goes in place with what the role
  // binds.
  if (auto st = folders_.person.carry_into(*fresh, home->cli()); !st) {
    logger_->warn("带入服务器用户的 CLI 登录和设置失败", {log::err(st.error())});
  }

  // Listed after the last write, so a later seed finds all that this run wrote, and before
  // placing, after which a CLI may add entries of its own.
  fresh->owned = RoleHome::entries_of(target);
  fresh->stamp = stamp;
  if (auto placed = home->put_in_place(*fresh); !placed) return tl::unexpected(placed.error());
  // Disarms the cleanup, and only after placing succeeded: the folder is now the role's current
  // one and must survive the return.
  unplaced.g = nullptr;
  // The generation just replaced is removed here if no run reads it; otherwise the Lease of its
  // last reader does that.
  homes_->tidy_others(*home, fresh->path);
  folders_.person.bring_login(home->cli());
  home->link_cli_entries(*fresh);

  // The new folder is already in use at this point, so a failure to record it is logged and the
  // call still succeeds.
  if (auto st = repos_.agents.update_config_generated_at(ctx, req.agent_role_id, dir); !st) {
    logger_->warn("更新配置生成时间失败", {log::err(st.error())});
  }
  // Still under the role's lock, so a slow callback holds up other runs of the same role.
  if (on_cache_invalidate_) on_cache_invalidate_(req.agent_role_id);
  logger_->info("Agent配置生成完成",
                {log::str("agent_id", role_id), log::i64("skills_count", counts.skills),
                 log::i64("subagents_count", counts.subagents), log::i64("commands_count", counts.commands),
                 log::i64("rules_count", counts.rules), log::i64("settings_count", counts.settings)});
  return GenerateAgentConfigResult{.agent_id = role_id,
                                   .config_path = dir,
                                   .skills_count = counts.skills,
                                   .subagents_count = counts.subagents,
                                   .commands_count = counts.commands,
                                   .rules_count = counts.rules,
                                   .settings_count = counts.settings,
                                   .generated_at = clock_.now()};
}

void Service::copy_settings(const ContextPtr& ctx, const Uuid& role, const std::string& dir, Counts& counts) const {
  const auto ids = ids_or_warn(*logger_, "获取绑定的Settings失败",
                               [&] { return repos_.agent_settings.find_by_agent_role_id(ctx, role); });
  for (const auto& id : ids) {
    auto s = repos_.settings.find_by_id(ctx, id);
    if (!s) {
      logger_->warn("获取Settings失败", {log::str("settings_id", id.to_string()), log::err(s.error())});
      continue;
    }
    // A package that fails partway is not counted, and nothing here removes what had been copied
    // before the failure.
    if (auto st = copy_settings_directory(*s, dir); !st) {
      logger_->warn("复制Settings目录失败", {log::str("settings", s->name), log::err(st.error())});
      continue;
    }
    ++counts.settings;
  }
}

void Service::copy_commands(const ContextPtr& ctx, const Uuid& role, const std::string& dir, SkillSet& skills,
                            Counts& counts) const {
  const auto ids = ids_or_warn(*logger_, "获取绑定的Command失败",
                               [&] { return repos_.agent_commands.find_by_agent_role_id(ctx, role); });
  const std::string target = (fs::path(dir) / "commands").string();
  for (const auto& id : ids) {
    auto c = repos_.commands.find_by_id(ctx, id);
    if (!c) {
      logger_->warn("获取Command失败", {log::str("command_id", id.to_string()), log::err(c.error())});
      continue;
    }
    // Skipping here also skips the command's skills: a command missing from the folder brings none
    // along.
    if (auto st = copy_command_file(*c, target); !st) {
      logger_->warn("复制Command文件失败", {log::str("command", c->name), log::err(st.error())});
      continue;
    }
    // Counted before its skills are looked up, so a failed lookup costs the skills but not the
    // command.
    ++counts.commands;
    auto bound = repos_.command_skills.find_by_command_id(ctx, id);
    if (!bound) {
      logger_->warn("获取Command关联的Skill失败", {log::str("command_id", id.to_string()), log::err(bound.error())});
      continue;
    }
    skills.add_all(ctx, *bound);
  }
}

void Service::copy_subagents(const ContextPtr& ctx, const Uuid& role, const std::string& dir, SkillSet& skills,
                             Counts& counts) const {
  // This list holds whole subagents, not ids, so no second read per item is needed as it is for
  // commands and rules.
  auto subagents = repos_.agent_subagents.find_subagents_by_agent_role_id(ctx, role);
  if (!subagents) {
    logger_->warn("获取绑定的Subagent失败", {log::err(subagents.error())});
    return;
  }
  const std::string target = (fs::path(dir) / "agents").string();
  for (const auto& s : *subagents) {
    // Same order as in copy_commands: a subagent that was not copied adds no skills, and one whose
    // skill lookup fails still counts.
    if (auto st = downloader_.copy_subagent_to_dir(s, target); !st) {
      logger_->warn("复制Subagent文件失败", {log::str("subagent", s.name), log::err(st.error())});
      continue;
    }
    ++counts.subagents;
    auto bound = repos_.subagent_skills.find_by_subagent_id(ctx, s.id);
    if (!bound) {
      logger_->warn("获取Subagent关联的Skill失败", {log::str("subagent_id", s.id.to_string()), log::err(bound.error())});
      continue;
    }
    skills.add_all(ctx, *bound);
  }
}

void Service::copy_rules(const ContextPtr& ctx, const Uuid& role, const std::string& dir, Counts& counts) const {
  // Rules bring no skills with them, which is why this step takes no SkillSet.
  const auto ids =
      ids_or_warn(*logger_, "获取绑定的Rule失败", [&] { return repos_.agent_rules.find_by_agent_role_id(ctx, role); });
  const std::string target = (fs::path(dir) / "rules").string();
  for (const auto& id : ids) {
    auto r = repos_.rules.find_by_id(ctx, id);
    if (!r) {
      logger_->warn("获取Rule失败", {log::str("rule_id", id.to_string()), log::err(r.error())});
      continue;
    }
    if (auto st = copy_rule_file(*r, target); !st) {
      logger_->warn("复制Rule文件失败", {log::str("rule", r->name), log::err(st.error())});
      continue;
    }
    ++counts.rules;
  }
}

void Service::copy_skills(const ContextPtr& ctx, const SkillSet& skills, const std::string& base_agent_type,
                          const std::string& dir, Counts& counts) const {
  // Opened once and used for each download. If it cannot be opened, the run goes on and its
  // generation is placed with a skill count of 0.
  auto folder = ConfigFolder::open(dir, "skills");
  if (!folder) {
    logger_->warn("复制Skill文件失败", {log::err(folder.error())});
    return;
  }
  for (const auto& [id, skill] : skills.skills()) {
    // A skill that fails is skipped without touching the others. `base_agent_type` is empty when
    // the run came through folder_for_run.
    if (auto copied = downloader_.download_skill(ctx, skill, base_agent_type, *folder); !copied) {
      logger_->warn("复制Skill文件失败", {log::str("skill", skill.name), log::err(copied.error())});
      continue;
    }
    ++counts.skills;
  }
}

// Only the row's name is used; the text comes from the catalogue file of that name.
Status Service::copy_command_file(const model::Command& command, const std::string& target) const {
  return copy_markdown(folders_.commands, command.name, target, "读取Command文件失败");
}

Status Service::copy_rule_file(const model::Rule& rule, const std::string& target) const {
  return copy_markdown(folders_.rules, rule.name, target, "读取Rule文件失败");
}

Status Service::copy_settings_directory(const model::Settings& settings, const std::string& target) const {
  // lstat fails on an empty path with ENOENT too, so without this test the error would speak of a
  // missing folder and name none.
  if (settings.directory_path.empty()) return fail(ErrorKind::Invalid, "Settings目录路径为空");
  struct stat st;
  // lstat looks at the entry itself, so a link whose target is gone does not count as missing
  // here. Failures other than ENOENT, such as a denied permission, fall through to copy_dir.
  if (::lstat(settings.directory_path.c_str(), &st) != 0 && errno == ENOENT) {
    return fail(ErrorKind::NotFound, "Settings源目录不存在: " + settings.directory_path);
  }
  logger_->info("复制Settings内容到配置目录", {log::str("settings", settings.name),
                                               log::str("source", settings.directory_path), log::str("target", target)});
  // Puts a passed-over path and its reason in the log. It returns nothing, so it has no say in the
  // result of the copy.
  auto skipped = [this](const std::string& path, std::string_view why) {
    logger_->warn("跳过非普通文件", {log::str("path", path), log::str("reason", why)});
  };
  return packagefs::copy_dir(settings.directory_path, target, skipped);
}

// ---- project-level generation and preview ---------------------------------------

std::string Service::config_dir_name(const std::string& base_agent_type) const {
  const auto meta = registry_.get_meta(base_agent_type);
  // A type the registry does not know falls back just like one whose entry names no folder.
  return meta && !meta->config_dir.empty() ? meta->config_dir : std::string(kDefaultConfigDir);
}

std::string Service::get_config_dir(const std::string& project_path, const std::string& base_agent_type) const {
  // Worked out as text without touching the disk: "/work/./app" and a type without a folder give
  // "/work/app/.claude". generate_config uses it for the log and the result, and does its writing
  // through ConfigFolder.
  return (fs::path(project_path) / config_dir_name(base_agent_type)).lexically_normal().string();
}

Result<GenerateConfigResult> Service::generate_config(const ContextPtr& ctx, const GenerateConfigRequest& req) {
  auto project_id = Uuid::parse(req.project_id);
  if (!project_id) return fail_wrap("无效的项目 ID", project_id.error());
  auto project = repos_.projects.find_by_id(ctx, *project_id);
  if (!project) return fail_wrap("项目不存在", project.error());
  // An empty path would make the target a relative ".claude", which lies in the server's own
  // working directory.
  if (project->local_path.empty()) return fail(ErrorKind::Invalid, "项目路径未配置");
  const std::string target = get_config_dir(project->local_path, req.base_agent_type);
  logger_->info("开始生成配置", {log::str("project_id", req.project_id), log::str("base_agent_type", req.base_agent_type),
                                 log::str("target_dir", target)});
  // The project's own folders may hold links to anywhere: the CLI folder
  // and its skills folder are reached without following one and written
  // only through the open folders.
  const auto open_cli_folder = [&] { return ConfigFolder::open(project->local_path, config_dir_name(req.base_agent_type)); };
  // Done before the roles are read, so a project for which no role binds a skill is still cleaned.
  if (req.clean_existing) {
    auto cli_folder = open_cli_folder();
    if (!cli_folder) return fail_wrap("打开配置目录失败", cli_folder.error());
    // Failing to open the folder ends the call, but failing to clean it is a warning and the
    // skills are copied over what is there.
    if (auto st = downloader_.clean_config_dir(*cli_folder); !st) logger_->warn("清理配置目录失败", {log::err(st.error())});
  }
  auto roles = repos_.agents.list_addresses(ctx);
  if (!roles) return fail_wrap("获取 AgentRole 失败", roles.error());

  GenerateConfigResult result{.project_id = req.project_id, .target_dir = target};
  SkillSet skills(repos_.skills, *logger_, "获取 Skill 失败");
  for (const auto& role : *roles) {
    auto ids = repos_.agent_skills.find_by_agent_role_id(ctx, role.id);
    if (!ids) {
      logger_->warn("获取 AgentRole 绑定的 Skill 失败", {log::str("agent_id", role.id.to_string()), log::err(ids.error())});
      continue;
    }
    // A role is named as soon as its list is not empty, even if none of the skills on it can be
    // read afterwards.
    if (!ids->empty()) result.agent_roles.push_back(role.name);
    skills.add_all(ctx, *ids);
  }
  // Taken from the set, so a skill bound to three roles counts once.
  result.skills_count = static_cast<std::int64_t>(skills.skills().size());
  // Returns before the folder is opened for writing, so having no skills does not create a skills
  // folder.
  if (skills.skills().empty()) return result;
  // Opens the CLI folder and then its child; a failure of either step ends up in the same error
  // below.
  auto skills_folder = open_cli_folder().and_then([](const ConfigFolder& f) { return f.open_child("skills"); });
  if (!skills_folder) return fail_wrap("打开配置目录失败", skills_folder.error());

  std::vector<model::Skill> list;
  list.reserve(skills.skills().size());
  for (const auto& [id, s] : skills.skills()) list.push_back(s);
  result.results = downloader_.download_skills(ctx, list, req.base_agent_type, *skills_folder);
  // Goes through the collected list, not the download results, so the count also rises for a skill
  // whose copy failed.
  for (const auto& s : list) {
    if (auto st = repos_.skills.increment_use_count(ctx, s.id); !st) {
      logger_->warn("更新 Skill 使用次数失败", {log::str("skill_id", s.id.to_string()), log::err(st.error())});
    }
  }
  logger_->info("配置生成完成", {log::str("project_id", req.project_id), log::i64("skills_count", result.skills_count)});
  return result;
}

Result<PreviewAgentConfigResult> Service::preview_agent_config(const ContextPtr& ctx, const Uuid& agent_role_id) const {
  // Reads the same bindings as a generation but opens no files, so an asset whose catalogue file
  // is missing is still listed.
  auto role = repos_.agents.find_by_id(ctx, agent_role_id);
  if (!role) return fail_wrap("Agent角色不存在", role.error());
  PreviewAgentConfigResult out{.agent_id = agent_role_id, .agent_name = role->name};

  SkillSet skills(repos_.skills, *logger_);
  skills.add_all(ctx, ids_or_warn(*logger_, "获取绑定的Skill失败",
                                  [&] { return repos_.agent_skills.find_by_agent_role_id(ctx, agent_role_id); }));
  for (const auto& id : ids_or_warn(*logger_, "获取绑定的Command失败",
                                    [&] { return repos_.agent_commands.find_by_agent_role_id(ctx, agent_role_id); })) {
    auto c = repos_.commands.find_by_id(ctx, id);
    if (!c) {
      logger_->warn("获取Command失败", {log::str("command_id", id.to_string()), log::err(c.error())});
      continue;
    }
    out.commands.push_back({c->id, c->name, c->description});
    // Added whenever the command's row can be read. A generation also needs the file copy to
    // succeed first, so the preview may show skills that a generation leaves out.
    skills.add_all(ctx, ids_or_warn(*logger_, "获取Command关联的Skill失败",
                                    [&] { return repos_.command_skills.find_by_command_id(ctx, id); }));
  }
  // The variable stays in scope in the else branch, which reads the error from it. The other kinds
  // are still previewed after a failure here.
  if (auto subagents = repos_.agent_subagents.find_subagents_by_agent_role_id(ctx, agent_role_id)) {
    for (const auto& s : *subagents) {
      out.subagents.push_back({s.id, s.name, s.description});
      skills.add_all(ctx, ids_or_warn(*logger_, "获取Subagent关联的Skill失败",
                                      [&] { return repos_.subagent_skills.find_by_subagent_id(ctx, s.id); }));
    }
  } else {
    logger_->warn("获取绑定的Subagent失败", {log::err(subagents.error())});
  }
  for (const auto& id : ids_or_warn(*logger_, "获取绑定的Rule失败",
                                    [&] { return repos_.agent_rules.find_by_agent_role_id(ctx, agent_role_id); })) {
    auto r = repos_.rules.find_by_id(ctx, id);
    if (!r) {
      logger_->warn("获取Rule失败", {log::str("rule_id", id.to_string()), log::err(r.error())});
      continue;
    }
    out.rules.push_back({r->id, r->name, r->description});
  }
  for (const auto& id : ids_or_warn(*logger_, "获取绑定的Settings失败",
                                    [&] { return repos_.agent_settings.find_by_agent_role_id(ctx, agent_role_id); })) {
    auto s = repos_.settings.find_by_id(ctx, id);
    if (!s) {
      logger_->warn("获取Settings失败", {log::str("settings_id", id.to_string()), log::err(s.error())});
      continue;
    }
    out.settings.push_back({s->id, s->name, s->description});
  }
  // Filled last, once commands and subagents have added their skills, so each appears once however
  // many ways it is bound.
  for (const auto& [id, s] : skills.skills()) out.skills.push_back({s.id, s.name, s.description});
  return out;
}

}  // namespace orbana::configgen
