#pragma once
// The person's OAuth login while roles' CLIs use it. Each generation links
// the person's login file (.credentials.json); a CLI refreshes its token by
// writing a new file and renaming it over that link, so the new login lands
// in the role's generation. The refresh token it spent is the person's: any
// other CLI (another role, the person's own in a terminal) that still holds
// it fails to refresh. So a login a run's CLI writes is taken back to the
// person the moment it lands (the generations runs read are watched), and
// the link is put back, as if the CLI had written the person's own file.
//
// A written login replaces the person's only when it is better and theirs:
//   - it holds tokens (a CLI whose refresh failed writes an emptied one);
//   - it expires later than the person's (when both say when): of two
//     logins the valid, later one wins, not the one written last;
//   - the person's login is still of the line every run reading that
//     generation started on: the login the run was handed, or one taken back
//     from a refresh of it. A person who logged in anew meanwhile (another
//     account, say) keeps the new login.
// A login that is not taken back is dropped with the link put back: the
// CLI reads the person's from then on.
//
// One refresh at a time: the CLI refreshes a login that has expired, or is
// about to, before it does anything else, and two CLIs refreshing one login
// at once spend its refresh token twice, so the second fails. (CLIs that
// share one home take a lock in it first; generations are separate homes.)
// A run that would start on such a login while another run that started on
// it still goes, its refresh not yet come back, waits until it has (the
// person's login changed), that run ended, or kRefreshWait passed (that
// run's CLI may be OpenCode, or use a token of its own: this run then
// takes the refresh on).
//
// Lines are known from the runs this process started; a generation no run
// reads (left by an earlier process) is judged by its tokens and expiry
// alone.
//
//   LoginKeeper keeper(person.dir + "/.credentials.json");
//   keeper.run_starts(generation);   // before the run's CLI starts
//   ...                              // its refreshes go back as they land
//   keeper.run_ends(generation);     // takes back what is left
//
// Thread-safe. One thread of its own watches the generations.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"

namespace orbana::configgen {

// What decides between two OAuth logins, read from a login file's text.
struct OAuthLogin {
  std::string token;                       // the refresh token, else the access token; empty: no tokens
  std::optional<std::int64_t> expires_at;  // milliseconds since the epoch, as the CLI writes it

  static OAuthLogin parse(std::string_view text);
  bool holds_tokens() const { return !token.empty(); }
};

// Whether `written` replaces `current`, of the same line (see above).
bool better_login(const OAuthLogin& written, const OAuthLogin& current);

class LoginKeeper {
 public:
  // The longest a run waits for another run's refresh of the login.
  static constexpr std::chrono::seconds kRefreshWait{20};
  // How long before its expiry the CLI refreshes a login.
  static constexpr std::chrono::minutes kRefreshAhead{5};

  // `person_login`: the person's login file; empty: nothing is taken back.
  explicit LoginKeeper(std::string person_login, const Clock& clock = Clock::system());
  ~LoginKeeper();
  LoginKeeper(const LoginKeeper&) = delete;
  LoginKeeper& operator=(const LoginKeeper&) = delete;

  // A run reads `generation` from now on, with the person's login as it is
  // now (after waiting for another run's refresh of it, above); returns the
  // run's ticket for run_ends.
  std::uint64_t run_starts(const std::string& generation);
  // The run of `ticket` no longer reads `generation`: what its CLI left is
  // taken back.
  void run_ends(const std::string& generation, std::uint64_t ticket);
  // Takes back the login a CLI left in `generation` (see above) and links
  // the person's there again. Nothing when the generation holds the link.
  void take_back(const std::string& generation);

  // Called, on the keeper's thread or a caller's, each time the person's
  // login file is replaced by a login taken back. Set before use.
  void on_taken_back(std::function<void()> fn) { on_taken_back_ = std::move(fn); }

 private:
  struct Watch;

  // With mu_ held. The line of a login, a new one for a login not seen
  // before; 0 for no login.
  std::uint64_t line_of(const OAuthLogin& login);
  // True when the person's login was replaced.
  bool take_back_held(const std::string& generation);
  void watch_loop();

  // With mu_ held: waits while another run's refresh of the person's
  // login is due, then takes the refresh on for `ticket` when it is due.
  void await_refresh(std::unique_lock<std::mutex>& lock, std::uint64_t ticket);

  const std::string person_login_;
  const Clock& clock_;
  std::function<void()> on_taken_back_;

  std::mutex mu_;
  std::condition_variable changed_;
  // The token of an expiring login, and the run that started on it first.
  std::map<std::string, std::uint64_t> refreshing_;
  std::uint64_t next_line_ = 1;
  std::uint64_t next_ticket_ = 1;
  // Tokens of logins this process saw, each with its line; bounded.
  std::vector<std::pair<std::string, std::uint64_t>> lines_;
  // Per generation read by runs: each run's ticket and line.
  std::map<std::string, std::map<std::uint64_t, std::uint64_t>> readers_;
  std::unique_ptr<Watch> watch_;
  std::thread watcher_;
};

}  // namespace orbana::configgen
