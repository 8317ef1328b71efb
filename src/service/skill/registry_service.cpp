/*
 * Keeps the stored list of skill registries and copies what their hosts offer into the skill
 * catalogue. A sync loads the registry row, fetches and decodes its whole remote list, and only
 * then writes skill rows and stamps the registry with the outcome. Two contexts run through it:
 * the caller's own for the store, and a shorter-lived one for requests to hosts. A url is checked
 * before it is stored, and the token is attached request by request according to where that
 * request goes.
 */
#include "service/skill/registry_service.h"

#include <chrono>

#include "base/ascii.h"
#include "base/token_url.h"
#include "base/utf8.h"
#include "http/client.h"
#include "http/message.h"
#include "http/url.h"
#include "service/skill/asset_name.h"

namespace orbana::skill {

namespace {

// Applies to one request; the context given beside it can end the request sooner, when less of the
// whole sync's limit is left.
constexpr std::chrono::seconds kRequestTimeout{30};
constexpr std::size_t kMaxAnswer = 16u << 20;

// A response of any status counts as success here, so callers must test for 200 themselves before
// they read the body. An empty auth_header sends no Authorization header at all.
Result<http::ClientResponse> get(const ContextPtr& ctx, const std::string& url, const std::string& auth_header,
                                 std::size_t max_body = kMaxAnswer) {
  http::ClientRequest req;
  req.method = "GET";
  req.url = url;
  req.context = ctx;
  req.timeout = kRequestTimeout;
  req.max_body_size = max_body;
  if (!auth_header.empty()) req.headers.set("Authorization", auth_header);
  return http::fetch(req);
}

// A "github" registry's token goes to the hosting service whatever its
// url; any other registry's goes to its url.
Status check_url(std::string_view type, std::string_view url) {
  // This also lets a "github" registry be stored as a bare "team/skills", which is no address.
  if (type == "github") return {};
  if (auto fault = token_url_fault(url)) return fail(ErrorKind::Invalid, "invalid url: " + std::string(*fault));
  return {};
}

// 16 KiB at most, and a little less when a multi-byte character straddles that bound.
std::string stored_description(std::string_view text) {
  return std::string(cut_utf8(text, kMaxStoredDescriptionBytes));
}

// Empty stands for no auth map, no "token" key and an empty token alike; callers then send no
// header.
std::string token_of(const model::SkillRegistry& r) {
  if (!r.auth_config) return {};
  auto it = r.auth_config->find("token");
  return it == r.auth_config->end() ? std::string() : it->second;
}

}  // namespace

Json to_json(const SyncResult& r) {
  Json j = Json::object();
  j["registryId"] = r.registry_id.to_string();
  j["registryName"] = r.registry_name;
  j["skillsAdded"] = r.skills_added;
  j["skillsUpdated"] = r.skills_updated;
  j["skillsRemoved"] = r.skills_removed;
  if (!r.error.empty()) j["error"] = r.error;
  if (!r.skipped.empty()) {
    Json skipped = Json::array();
    for (const auto& f : r.skipped) skipped.push_back(Json{{"name", f.name}, {"reason", f.reason}});
    j["skipped"] = std::move(skipped);
  }
  return j;
}

RegistryService::RegistryService(const repo::SkillRegistryRepository& registries, const repo::SkillRepository& skills,
                                 HostingService hosting, const Clock& clock, std::chrono::milliseconds all_limit)
    : registries_(registries), skills_(skills), hosting_(std::move(hosting)), clock_(clock), all_limit_(all_limit) {}

Result<repo::ListPage<model::SkillRegistry>> RegistryService::list(const ContextPtr& ctx,
                                                                   const repo::RegistryListQuery& q) const {
  return registries_.list(ctx, q);
}

Result<model::SkillRegistry> RegistryService::get_by_id(const ContextPtr& ctx, const Uuid& id) const {
  return registries_.find_by_id(ctx, id);
}

Result<model::SkillRegistry> RegistryService::create(const ContextPtr& ctx, const CreateRegistryRequest& req) const {
  if (auto st = check_url(req.type, req.url); !st) return tl::unexpected(st.error());
  // Only a clear "not found" frees the name. Any other lookup error stops the create, since it
  // says nothing about whether the name is taken.
  if (auto existing = registries_.find_by_name(ctx, req.name)) {
    return fail(ErrorKind::Conflict, "注册表名称已存在");
  } else if (!is_not_found(existing.error())) {
    return fail_wrap("检查注册表名称失败", existing.error());
  }
  model::SkillRegistry r;
  r.id = Uuid::random();
  r.name = req.name;
  r.display_name = req.display_name;
  r.type = req.type;
  r.url = req.url;
  r.auth_config = req.auth_config;
  // Zero is what a request that names no interval carries, so it stands for the default; 60 stays
  // 60.
  r.sync_interval = req.sync_interval == 0 ? 3600 : req.sync_interval;
  r.sync_status = model::RegistrySyncStatus::Pending;
  r.skill_count = 0;
  r.status = "active";
  r.created_at = clock_.now();
  if (auto st = registries_.create(ctx, r); !st) return fail_wrap("创建注册表失败", st.error());
  return r;
}

Result<model::SkillRegistry> RegistryService::update(const ContextPtr& ctx, const Uuid& id,
                                                     const UpdateRegistryRequest& req) const {
  auto r = registries_.find_by_id(ctx, id);
  if (!r) return fail_wrap("注册表不存在", r.error());
  if (!req.url.empty()) {
    // The stored type decides, as an update cannot change it.
    if (auto st = check_url(r->type, req.url); !st) return tl::unexpected(st.error());
  }
  if (!req.display_name.empty()) r->display_name = req.display_name;
  if (!req.status.empty()) r->status = req.status;
  // A "github" registry's token goes to the hosting service whatever its
  // url; any other registry's goes to its url.
  const bool moved = r->type != "github" && !req.url.empty() && !http::same_origin(r->url, req.url);
  // From here on r->url is the new address, so the origins have to be compared before this line.
  if (!req.url.empty()) r->url = req.url;
  // The map is replaced whole, not merged: giving only {"user": "u"} loses a stored token even
  // when the url stays. An absent map keeps what is stored.
  if (req.auth_config) r->auth_config = req.auth_config;
  // The token was given for the old host; a new one must come with the move.
  if (moved && r->auth_config && !(req.auth_config && req.auth_config->contains("token"))) {
    // Other keys survive the move. When the request brought its own map without a token, there is
    // nothing left to erase.
    r->auth_config->erase("token");
  }
  if (req.sync_interval > 0) r->sync_interval = req.sync_interval;
  if (auto st = registries_.update(ctx, *r); !st) return fail_wrap("更新注册表失败", st.error());
  return r;
}

Status RegistryService::remove(const ContextPtr& ctx, const Uuid& id) const { return registries_.remove(ctx, id); }

// The limit starts counting at this call and covers the requests to hosts, not the reads and
// writes of the store.
RegistryService::SyncOutcome RegistryService::sync(const ContextPtr& ctx, const Uuid& id) const {
  ScopedContext outside(ctx, all_limit_);
  return sync_within(ctx, outside, id);
}

RegistryService::SyncOutcome RegistryService::sync_within(const ContextPtr& ctx, const ContextPtr& outside,
                                                          const Uuid& id) const {
  auto r = registries_.find_by_id(ctx, id);
  // No row means nothing to stamp and no name to report, so the outcome holds an error alone.
  if (!r) return {std::nullopt, wrap("注册表不存在", r.error())};
  SyncResult result;
  result.registry_id = r->id;
  result.registry_name = r->name;

  Result<std::vector<RemoteSkill>> remote = std::vector<RemoteSkill>{};
  // Only these two types ask a host anything. "gitlab" and unknown types fail without a request,
  // so their error must not be put down to a peer.
  const bool remote_type = r->type == "api" || r->type == "github";
  if (r->type == "api") {
    remote = sync_from_api(outside, *r);
  } else if (r->type == "github") {
    // Skipped files go straight into the result, so those noted before a later failure are still
    // reported.
    remote = sync_from_github(outside, *r, result.skipped);
  } else if (r->type == "gitlab") {
    remote = fail(ErrorKind::Unavailable, "GitLab 同步尚未实现");
  } else {
    remote = fail(ErrorKind::Invalid, "不支持的注册表类型: " + r->type);
  }
  if (!remote) {
    result.error = remote.error().message();
    // A failed sync also sets the registry's skill count to 0, although the rows of earlier syncs
    // stay in the catalogue.
    ignore_error(registries_.update_sync_status(ctx, r->id, model::RegistrySyncStatus::Failed, 0),
                 "a row not stamped changes nothing about the sync's outcome");
    return {std::move(result), remote.error(), remote_type};
  }
  // Reached only with a complete remote list, so a fetch that fails halfway leaves the catalogue
  // untouched.
  apply(ctx, *r, *remote, result);
  // The count is of rows written this time, new or changed: 1 added and 1 updated stores 2, and a
  // repeat with 0 added and 2 updated stores 2 again.
  ignore_error(registries_.update_sync_status(ctx, r->id, model::RegistrySyncStatus::Success,
                                              result.skills_added + result.skills_updated),
               "a row not stamped changes nothing about the sync's outcome");
  return {std::move(result), std::nullopt};
}

// The row of the name in any spelling rows may hold it in.
Result<model::Skill> RegistryService::find_stored(const ContextPtr& ctx, const std::string& name) const {
  // Also the answer should there be no spelling to try.
  Result<model::Skill> found = fail(ErrorKind::NotFound, "skill not found");
  for (const auto& spelling : stored_name_spellings(name)) {
    found = skills_.find_by_name(ctx, spelling);
    // Only "not found" moves on to the next spelling; a hit or a real store error ends the search
    // and is returned as it is.
    if (found || !is_not_found(found.error())) return found;
  }
  return found;
}

void RegistryService::apply(const ContextPtr& ctx, const model::SkillRegistry& r,
                            const std::vector<RemoteSkill>& remote, SyncResult& result) const {
  for (const auto& rs : remote) {
    const auto name = stored_asset_name(rs.name);
    if (!name) continue;  // no folder or list could show it honestly
    auto existing = find_stored(ctx, *name);
    if (!existing) {
      model::Skill s;
      s.id = Uuid::random();
      s.name = *name;
      s.description = stored_description(rs.description);
      s.tags = rs.tags;
      s.supported_agents = rs.supported_agents;
      s.source_type = "federated";
      s.source_registry_id = r.id;
      s.is_public = true;
      s.status = "active";
      s.created_at = s.updated_at = clock_.now();
      // Counted only once the store has taken the row.
      if (skills_.create(ctx, s)) ++result.skills_added;
      continue;
    }
    // Only the remote's own content is overwritten. Source type, source registry, visibility and
    // status stay, so a "personal" skill of the same name remains personal. Tags the remote does
    // not give are cleared, which is the case for each "github" file.
    existing->description = stored_description(rs.description);
    existing->tags = rs.tags;
    existing->supported_agents = rs.supported_agents;
    existing->updated_at = clock_.now();
    if (skills_.update(ctx, *existing)) ++result.skills_updated;
  }
}

Result<std::vector<SyncResult>> RegistryService::sync_all(const ContextPtr& ctx) const {
  auto active = registries_.find_by_status(ctx, "active");
  if (!active) return fail_wrap("获取活跃注册表失败", active.error());
  // Only the waits on the registries' hosts share the limit; the store
  // keeps the caller's own context, so a registry cut off is still marked
  // "failed".
  ScopedContext outside(ctx, all_limit_);
  std::vector<SyncResult> out;
  for (const auto& r : *active) {
    // The row is read again by id, so changes made since the listing are seen. All rounds share
    // `outside`, so a slow host leaves less time for those after it.
    auto o = sync_within(ctx, outside, r.id);
    if (o.result) {
      out.push_back(std::move(*o.result));
    } else {
      // The registry went away between the listing and its sync.
      SyncResult gone;
      gone.registry_id = r.id;
      gone.registry_name = r.name;
      gone.error = o.error ? o.error->message() : std::string();
      out.push_back(std::move(gone));
    }
  }
  return out;
}

Result<std::vector<RemoteSkill>> RegistryService::sync_from_api(const ContextPtr& ctx,
                                                                const model::SkillRegistry& r) const {
  // The parts are not used; parsing first gives a malformed address its own message instead of
  // that of a failed request.
  if (auto u = http::parse_url(r.url); !u) return fail_wrap("创建请求失败", u.error());
  const std::string token = token_of(r);
  auto resp = get(ctx, r.url, token.empty() ? std::string() : "Bearer " + token);
  if (!resp) return fail_wrap("请求 API 失败", resp.error());
  if (resp->status != 200) return fail(ErrorKind::Unavailable, "API 返回错误: " + std::to_string(resp->status));
  auto skills = decode_api_answer(resp->body);
  if (!skills) return fail_wrap("解析 API 响应失败", skills.error());
  return skills;
}

Result<std::vector<RemoteSkill>> RegistryService::sync_from_github(const ContextPtr& ctx,
                                                                   const model::SkillRegistry& r,
                                                                   std::vector<SkippedFile>& skipped) const {
  std::string repo_path = r.url;
  if (repo_path.starts_with(hosting_.web_prefix)) repo_path.erase(0, hosting_.web_prefix.size());
  const std::string listing_url = hosting_.api_base + "/repos/" + repo_path + "/contents/skills";
  if (auto u = http::parse_url(listing_url); !u) return fail_wrap("创建请求失败", u.error());

  const std::string token = token_of(r);
  auto resp = get(ctx, listing_url, token.empty() ? std::string() : "token " + token);
  if (!resp) return fail_wrap("请求 GitHub API 失败", resp.error());
  if (resp->status != 200) return fail(ErrorKind::Unavailable, "GitHub API 返回错误: " + std::to_string(resp->status));
  auto entries = decode_listing(resp->body);
  if (!entries) return fail_wrap("解析 GitHub 响应失败", entries.error());

  std::vector<RemoteSkill> out;
  std::size_t downloaded = 0;
  for (const auto& e : *entries) {
    // The ending is matched by case, so "b.MD" is passed over, and folders are not entered. Such
    // entries are not reported as skipped.
    if (e.type != "file" || !e.name.ends_with(".md")) continue;
    auto s = download_github_skill(ctx, e.download_url, token, downloaded);
    // One bad file does not fail the sync. It adds nothing to `downloaded` either, as bytes are
    // counted only after a 200.
    if (!s) {
      skipped.push_back({e.name, s.error().message()});
      continue;
    }
    // Tested after each file, so the total can pass the bound by one file at most, and exactly 32
    // MiB is still accepted. Files already fetched are dropped with the failure.
    if (downloaded > kMaxSyncDownloadBytes) {
      return fail(ErrorKind::Unavailable, "GitHub 同步下载总量超过限制 (最大 " +
                                              std::to_string(kMaxSyncDownloadBytes >> 20) + " MB)");
    }
    out.push_back(std::move(*s));
  }
  // Downloads cut short by the caller are not a registry that lost files.
  if (auto ended = ctx->err()) return fail_wrap("请求 GitHub API 失败", *ended);
  return out;
}

Result<RemoteSkill> RegistryService::download_github_skill(const ContextPtr& ctx, const std::string& url,
                                                           const std::string& token, std::size_t& downloaded) const {
  auto parts = http::parse_url(url);
  if (!parts) return tl::unexpected(parts.error());
  // The token belongs to the hosting service: its API and its file host.
  std::string auth;
  if (!token.empty()) {
    const std::string download_host = ascii_lower(hosting_.download_host);
    const bool own_host = http::same_origin(hosting_.api_base, url) || parts->host == download_host ||
                          parts->host + ":" + parts->port == download_host;
    if (own_host) auth = "token " + token;
  }
  // The smaller cap makes an oversized file fail as a transfer, which the caller then lists as
  // skipped.
  auto resp = get(ctx, url, auth, kMaxSkillFileBytes);
  if (!resp) return tl::unexpected(resp.error());
  if (resp->status != 200) return fail(ErrorKind::Unavailable, "下载失败: " + std::to_string(resp->status));
  // Counts the whole body, not the shortened text kept from it, because the total bounds traffic.
  downloaded += resp->body.size();

  RemoteSkill s;
  // The name comes from the download address and not from the listing's "name": "/raw/a.md" gives
  // "a".
  s.name = skill_name_from_path(parts->path);
  // Cut here already, so that a sync of many files holds at most 16 KiB of each while it runs.
  s.description = stored_description(resp->body);
  return s;
}

}  // namespace orbana::skill
