/*
 * Masks what one run's CLI writes back, using the single growing mask inside chunks_. Reading a
 * line or finishing first checks the login stores, so new tokens join before the mask is applied.
 */
#include "service/agent/plugins/common/run_mask.h"

#include <utility>

#include "service/agent/plugins/common/handed_secrets.h"

namespace orbana::agent::cli {

namespace {

// The variables handed_files reads.
EnvMap places_of(const EnvMap& env) {
  EnvMap out;
  for (const char* name : {"HOME", "CLAUDE_CONFIG_DIR", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "OPENCODE_CONFIG_DIR",
                           "OPENCODE_CONFIG"}) {
    if (auto it = env.find(name); it != env.end()) out.emplace(it->first, it->second);
  }
  return out;
}

SecretMask run_secrets(const SecretMask& adapter, const ExecutionRequest& req, const EnvMap& env) {
  std::vector<std::string> all = req.secrets;
  for (auto& s : handed_secrets(env)) all.push_back(std::move(s));
  return adapter.with(all);
}

}  // namespace

// Members initialise in declared order: streams_ tests next before it is moved from, and watching
// begins before the secrets are gathered, so a login written in between still counts as changed.
RunMask::RunMask(const SecretMask& adapter, const ExecutionRequest& req, const EnvMap& env, ChunkCallback next)
    : streams_(static_cast<bool>(next)),
      logins_env_(places_of(env)),
      watch_(handed_files(logins_env_).logins),
      chunks_(run_secrets(adapter, req, env), std::move(next)) {}

std::string_view RunMask::line(std::string_view raw) {
  follow_logins();
  auto masked = chunks_.mask().masked(raw);
  // This view is of the caller's buffer, not line_, and lasts only as long as that does.
  if (!masked) return raw;
  line_ = std::move(*masked);
  return line_;
}

void RunMask::pass(const Chunk& chunk) { chunks_.pass(chunk); }

void RunMask::finish() {
  // Lets later masked() and for_log() calls know the newest tokens; text already held is not
  // searched again.
  follow_logins();
  chunks_.finish();
}

std::string RunMask::masked(std::string_view text) const {
  return chunks_.mask().masked(text).value_or(std::string(text));
}

std::string RunMask::for_log(std::string_view text) const { return chunks_.mask().without_pieces(text); }

void RunMask::follow_logins() {
  if (watch_.changed()) chunks_.learn(login_secrets(logins_env_));
}

}  // namespace orbana::agent::cli
