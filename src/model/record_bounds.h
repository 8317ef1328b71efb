#pragma once
// The bounds of every text a record stores (one table, text_bounds(), with
// a row for each text column of the schema), of what a person writes into
// an agent role or a team, and of how many of each the store keeps. Every
// road that writes a record (its routes, a package import, a market sync or
// install) ends in its repository's create or update, which checks here,
// so a bound one road keeps holds on all of them:
//
//   if (auto st = model::check_bounds(role); !st) return st;
//   // Invalid, code kOutOfBounds: "systemPrompt is too long: at most 65536 bytes"
//   if (auto st = model::check_texts("projects", {{"description", text}}); !st) return st;
//   // Invalid, code kOutOfBounds: "description is too long: at most 4096 bytes"
//
// Each bound sits far past anything a person writes by hand; together with
// the count bounds they bound what the list routes answer and hold (the
// README gives the figures). Texts are measured in UTF-8 bytes, except the
// names, which keep the characters of their columns.

#include <cstddef>
#include <initializer_list>
#include <span>
#include <string_view>

#include "base/error.h"
#include "model/agent_role_config.h"
#include "model/workflow_template.h"

namespace orbana::model {

// The finer kind of every refusal here: the caller's fault (400).
inline constexpr ErrorCode kOutOfBounds{"out of bounds"};
bool is_out_of_bounds(const Error& e);

// The most entries of any list a record holds (a role's patterns, a team's
// roles, transitions, checkpoints, routable teams, a transition's waitFor).
inline constexpr std::size_t kMaxListItems = 200;
// Names, role values, a team's estimated time: the width of their columns.
inline constexpr std::size_t kMaxNameCharacters = 255;
inline constexpr std::size_t kMaxDescriptionBytes = 4 * 1024;
inline constexpr std::size_t kMaxSystemPromptBytes = 64 * 1024;
// Matched against every post: a name, not a document.
inline constexpr std::size_t kMaxMentionPatternBytes = 128;
// Role and team ids, a transition's type.
inline constexpr std::size_t kMaxIdBytes = 64;
inline constexpr std::size_t kMaxTriggerHintBytes = 1024;
inline constexpr std::size_t kMaxCheckpointBytes = 1024;
// A rule's, a command's or a subagent's content (kept in its file): the
// upload size the installation takes for its kind (upload_max_size), 2 MiB
// unless configured (configure_content_bound).
inline constexpr std::size_t kMaxContentBytes = std::size_t{2} << 20;
// A project's or a knowledge base's configuration: a prompt's room.
inline constexpr std::size_t kMaxConfigBytes = 64 * 1024;
// A folder or a program on this machine, and an address elsewhere.
inline constexpr std::size_t kMaxPathBytes = 4 * 1024;
inline constexpr std::size_t kMaxUrlBytes = 2 * 1024;
// A team's four stored lists together: 200 transitions with hints of a
// few hundred bytes each fit; every listing of teams carries them.
inline constexpr std::size_t kMaxTeamListsBytes = 128 * 1024;

// A run's texts (its prompt, output, reply text and blocks, each block
// row's text): cut with the head-and-tail marker to what one statement
// carries at the 64 MiB max_allowed_packet the server asks of MySQL, on both
// stores (db::kMaxValueBytes); its input, arriving whole, is refused past it.
inline constexpr std::size_t kMaxRunTextBytes = (std::size_t{64} << 20) - (std::size_t{64} << 10);
// What one line of a CLI's output holds (a tool's name, its call's id, its
// input): a longer line ends the run.
inline constexpr std::size_t kMaxCliLineBytes = std::size_t{10} << 20;
// What a request's JSON body holds: a person's post and the mentions it
// names, an artifact, a message waiting for its turn.
inline constexpr std::size_t kMaxPostBytes = std::size_t{8} << 20;
// A message's metadata: the names and ids the system writes into it.
inline constexpr std::size_t kMaxMetadataBytes = 4 * 1024;
// Why a run waits for its person, why a market's last read failed: a
// sentence, cut where it is longer.
inline constexpr std::size_t kMaxReasonBytes = 4 * 1024;
// A notice told to a chat.
inline constexpr std::size_t kMaxNoticeBytes = 2048;
// A role's patterns as stored (and kept for a removed role): JSON of
// kMaxListItems patterns, each of whose bytes JSON may write as six.
inline constexpr std::size_t kMaxPatternListBytes = kMaxListItems * (6 * kMaxMentionPatternBytes + 3) + 2;

// How many roles and teams the store keeps (checked by the insert itself).
inline constexpr std::size_t kMaxAgentRoles = 500;
inline constexpr std::size_t kMaxTeams = 500;

// The role's name, role value, description, system prompt and mention
// patterns against their bounds; the first that does not keep to its bound
// is named.
Status check_bounds(const AgentRoleConfig& role);
// The team's name, description and estimated time, then its stored lists:
// their bytes in all, then each list's entries and every text in them. A
// stored list that is not of its kind's form is refused as well.
Status check_bounds(const WorkflowTemplate& team);

// ---------------------------------------------------------------------------
// The one table of the bounds of every text a record stores: a row for each
// text column of the schema (a test walks the migrated schema of both
// stores against it), and for each text a record keeps in its file (a
// rule's, a command's, a subagent's content). Each row says how its bound
// is kept:

enum class Kept {
  // By the record's own check (check_bounds, check_texts), which its
  // repository or, for a text in a file, its service and the package
  // import run before every write: every road that writes the record
  // (routes, package imports, market syncs and installs, posts, runs,
  // chats) ends there. A removed role's texts are copied by the store
  // from the role's row, which kept them.
  Record,
  // By its column's width, checked before every statement the store runs
  // (db/column_widths.h): a name or a kind.
  Width,
  // An id or a time the system writes in its own fixed form.
  Form,
  // A text the system writes of its own (a run's texts, a market's last
  // error): cut to its bound where it is written, since nobody could send
  // it again shorter. The conversation's texts, these and those kept by
  // their record's check alike, are never listed whole: they are read by
  // thread or run a page at a time.
  Cut,
};

enum class Unit { Bytes, Characters };

struct TextBound {
  std::string_view table;
  std::string_view column;  // for a text in a file, the record's field
  std::string_view key;     // the name a refusal gives it (its JSON key)
  std::size_t limit;
  Unit unit;
  Kept kept;
  bool in_file = false;  // kept in the record's file, not in a column
};

// Every row, in the schema's order.
std::span<const TextBound> text_bounds();
// Sets the bound of the content `table` keeps in files (commands, rules,
// subagents) to the configured upload size of its kind, so that every road
// that writes one (routes, uploads, package imports, market syncs) keeps
// the size the installation takes, and what it holds and exports imports
// back. Called at start-up, before the routes open; until then the bound
// is kMaxContentBytes. Another table is refused as a fault of the caller.
Status configure_content_bound(std::string_view table, std::size_t bytes);
// The bound row `b` keeps now: its limit, or for content kept in files the
// configured one.
std::size_t limit_of(const TextBound& b);
// The row of `table`.`column`, or null.
const TextBound* text_bound(std::string_view table, std::string_view column);

// A text of a record and its column (or, in_file, its field).
struct TextOf {
  std::string_view column;
  std::string_view text;
};
// Each text against its row's bound, in order; the first past it is
// refused as the roles' are ("description is too long: at most 4096
// bytes", kOutOfBounds). A column the table has no row for is refused too,
// as a fault of the caller's code.
Status check_texts(std::string_view table, std::initializer_list<TextOf> texts);
// The same for a text of `bytes` bytes not held in memory (a file a
// package brings), against a bound in bytes.
Status check_text_size(std::string_view table, std::string_view column, std::size_t bytes);

// `text` cut, whole characters only, to its row's bound in bytes: for a
// text the system writes of its own (Kept::Cut). A row in characters, or
// none, leaves the text as it is.
std::string_view cut_to_bound(std::string_view table, std::string_view column, std::string_view text);

// The refusal of an insert past kMaxAgentRoles or kMaxTeams.
Error too_many_agent_roles();
Error too_many_teams();

}  // namespace orbana::model
