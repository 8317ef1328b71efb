#pragma once
// What a role's Claude CLI takes from the server user's own CLI home.
//
// The Claude CLI keeps in its configuration home ($HOME/.claude, or the
// CLAUDE_CONFIG_DIR the server was started with) the person's login
// (.credentials.json), the person's settings (settings.json) and its
// session transcripts (projects/<folder>/<session>.jsonl), and beside it
// its state file ($HOME/.claude.json, or .claude.json inside
// CLAUDE_CONFIG_DIR). A role that binds anything runs the CLI with its
// generated folder as that home instead, so each generation carries what
// the CLI needs of the person's (RoleHome's layout):
//
//   .credentials.json  a link to the person's: one login, not a copy. The
//                      CLI refreshes its token in that file; a copy would
//                      be refreshed apart from the person's, and the
//                      refresh one of them spends would log the other out.
//   settings.json      the person's settings with each key a bound
//                      settings package sets applied over them (objects
//                      merged key by key, any other value replaced);
//                      written by the generation, never the CLI's.
//   .claude.json       (in cli/) a copy of the person's, made once when
//                      the role has none: from then on the role's CLI keeps
//                      its own state there, as it would in its own home.
//   projects/...       (in cli/) the transcript of a session the role began
//                      while it ran in the person's home, copied when a run
//                      resumes that session, so its first binding does not
//                      cut the role's conversation.
//
// Nothing is written into the person's home. A generation's stamp covers
// the person's settings and whether a login is there, so a change to
// either brings a new generation at the next run.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orbana::configgen {

struct PersonHome {
  std::string dir;    // the CLI's own configuration home; empty: carry nothing
  std::string state;  // its state file

  // From the server's HOME and CLAUDE_CONFIG_DIR (either may be null).
  static PersonHome from_environment(const char* home, const char* config_dir);

  bool empty() const { return dir.empty(); }

  // Writes into the generation folder `generation`, after the packages are
  // copied there, the merged settings.json and the login link. An error
  // names what could not be carried; the rest is carried all the same.
  Status carry_into(const std::string& generation) const;
  // Copies the state file into the role's `cli` folder when it has none.
  void seed_state(const std::string& cli) const;
  // Copies the transcript of `session_id` from the person's projects/ into
  // `cli`/projects/ where the role has none of that session; true when one
  // was copied.
  bool keep_session(const std::string& cli, std::string_view session_id) const;
  // What of the person's a generation is written from, for its stamp.
  std::string stamp_text() const;
};

}  // namespace orbana::configgen
