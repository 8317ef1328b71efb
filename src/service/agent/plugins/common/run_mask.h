#pragma once
// One run's mask, on the one road everything its CLI writes back takes to
// us: every line is read through line() and every chunk handed on through
// pass(), so no reading of the output can forget the mask.
//
//   RunMask mask(adapter_mask, req, env, on_chunk);   // env: the child's
//   handlers.on_stdout = [&](std::string_view raw) {
//     const std::string_view line = mask.line(raw);   // first, always
//     for (const Chunk& c : parse(line)) mask.pass(c);
//   };
//   handlers.on_stderr = [&](std::string_view raw) { words.add(mask.line(raw)); };
//   ...
//   mask.finish();                                    // once the CLI has written its last
//
// It knows the adapter's secrets, the request's (what the CLI's home holds
// of the person's login, read at the run's start) and everything the CLI
// is handed (handed_secrets of its environment). It follows the CLI's
// logins as they change: line() first asks the login watch, and a login
// store written since is read again, its new tokens masked from that line
// on, in lines and chunks alike. (A CLI writes a refreshed login before it
// uses it; no line before that can hold the new token.)
//
// Not thread-safe: one run's thread reads its lines.

#include <string>
#include <string_view>
#include <vector>

#include "service/agent/adapter.h"
#include "service/agent/plugins/common/cli_support.h"
#include "service/agent/plugins/common/login_watch.h"
#include "service/agent/plugins/common/masked_chunks.h"
#include "service/agent/plugins/common/secret_mask.h"

namespace orbana::agent::cli {

class RunMask {
 public:
  // `next` receives the masked chunks; it may be empty (nothing streams).
  RunMask(const SecretMask& adapter, const ExecutionRequest& req, const EnvMap& env, ChunkCallback next);

  // A line the CLI wrote (output or errors), every secret in it masked;
  // valid until the next call.
  std::string_view line(std::string_view raw);
  // Hands `chunk` on, masked as the engine joins the run's chunks.
  void pass(const Chunk& chunk);
  // Hands on what still waits.
  void finish();
  bool streams() const { return streams_; }

  // A whole value taken back from the run (its collected reply), masked.
  std::string masked(std::string_view text) const;
  // A text for a log or a diagnosis: masked, and no piece of a secret left
  // (a secret the CLI streams in pieces is whole in none).
  std::string for_log(std::string_view text) const;

 private:
  void follow_logins();

  bool streams_;
  EnvMap logins_env_;  // what names the login stores
  LoginWatch watch_;
  MaskedChunks chunks_;
  std::string line_;
};

}  // namespace orbana::agent::cli
