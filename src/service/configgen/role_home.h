#pragma once
// The configuration home of one agent role, as it lies on disk:
//
//   <data_dir>/<role>                   a link to the current generation: the role's folder
//   <data_dir>/.<role>/gen-XXXXXX/      one generation: what generation wrote, and links to the CLI's entries
//   <data_dir>/.<role>/gen-XXXXXX.json  its manifest: the entries generation owns, and the stamp of
//                                       its sources when it was written clean
//   <data_dir>/.<role>/cli/             what the CLI itself wrote into its configuration folder
//
// A run is handed one generation's own path and reads it unchanged to its
// end, however many generations are put in place meanwhile: a new one is
// written beside it, never over it. The CLI's configuration folder is also
// its home (the Claude CLI keeps its session transcripts and settings
// there), so whatever it writes into a generation that generation does not
// own is moved into cli/ and left as a link (adopt), and every generation
// handed to a run links what cli/ holds (link_cli_entries): a rewrite
// replaces only what generation wrote. Where both have an entry of one
// name, the generation's wins.
//
//   RoleHome home(data_dir + "/" + role_id);
//   auto fresh = home.make_generation();           // write into fresh->path
//   fresh->owned = RoleHome::entries_of(fresh->path);
//   home.put_in_place(*fresh);                      // the role's folder now names it
//
// A folder at <data_dir>/<role> that is not a link was written by an
// older layout: it is read as a generation that owns the four kinds'
// folders, settings.json and hooks/, and has no stamp; put_in_place moves
// it aside, and it goes with what it wrote once no run reads it. What cli/
// holds of settings.json or hooks/ (an older layout's, taken for the
// CLI's) is never linked into a generation: what a run reads of settings
// is what its generation wrote.
//
// Each generation also carries the server user's own CLI set-up under what
// the role binds (logins, settings, instructions, agents, commands, skills;
// see PersonHome). The store (<data_dir>/.<role>) and each generation are
// made 0700: they carry the person's secrets.
//
// Not thread safe: the caller holds the role (RoleLocks) around every call.
// Errors of moves and links during adopt are left for the next adopt; they
// never lose what the CLI wrote.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"

namespace orbana::configgen {

struct Generation {
  std::string path;                    // absolute
  std::set<std::string> owned;         // top-level names generation wrote
  std::optional<std::uint64_t> stamp;  // none: written without cleaning, or by an older layout
  // The copies of the person's set-up it holds (paths below `path`, such as
  // "CLAUDE.md" or "agents/review.md"), each with its entry_signature as
  // written: one that changed is the CLI's writing.
  std::map<std::string, std::string> carried = {};
};

class RoleHome {
 public:
  // `folder`: <data_dir>/<role>, absolute and clean.
  explicit RoleHome(std::string folder);

  const std::string& folder() const { return folder_; }
  // <data_dir>/.<role>/cli: what the CLI wrote, kept across generations.
  const std::string& cli() const { return cli_; }
  // The link to put at `rel` below a generation for the same path below
  // cli/.
  static std::string cli_link_to(const std::string& rel);

  // The generation the role's folder names; none when it was never made.
  std::optional<Generation> current() const;

  // A new empty generation folder (its manifest not yet written):
  // "创建配置目录失败: <why>".
  Result<Generation> make_generation() const;

  // Writes the manifest of `g` and points the role's folder at it in one
  // step: "替换配置目录失败: <why>". A folder of the older layout standing
  // there becomes one of the home's other generations.
  Status put_in_place(const Generation& g) const;

  // Moves every entry of `g` that it does not own and that is not already
  // one of our links into cli/ (merged with what is there: of two saves of
  // one file the later stays, whichever adopt runs last), leaving a link in
  // its place. settings.json and hooks/ are never taken: only generations
  // write them. So is every copy of the person's set-up the CLI wrote to
  // (g.carried), at the same path below cli/: the person's file stays as
  // it was, and the role keeps what its CLI wrote.
  void adopt(const Generation& g) const;
  // Links into `g` every entry of cli/ that it has no entry of that name for.
  void link_cli_entries(const Generation& g) const;
  // Removes the generation folder and its manifest.
  void remove(const Generation& g) const;

  // Every generation in the home (with its manifest, when it has one) other
  // than the one at `except`.
  std::vector<Generation> others(const std::string& except) const;

  // The names directly inside `dir`.
  static std::set<std::string> entries_of(const std::string& dir);

 private:
  std::optional<Generation> read_generation(const std::string& path) const;

  std::string folder_;  // the link
  std::string store_;   // <data_dir>/.<role>
  std::string cli_;     // <store>/cli
};

}  // namespace orbana::configgen
