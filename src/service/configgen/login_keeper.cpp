/*
 * Hands logins that CLIs refresh inside a generation back to the person's login file, and makes
 * runs take turns when that login is due for refresh. run_starts, run_ends, take_back and the
 * watch thread all go through take_back_held, which judges the file it finds, may write it over
 * the person's, and puts the link back. mu_ guards the maps and token lines they share. Each
 * run_starts needs a run_ends with its ticket, or the generation stays watched and other runs may
 * wait on its refresh.
 */
#include "service/configgen/login_keeper.h"

#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "base/json.h"
#include "platform/pipe.h"
#include "service/configgen/private_file.h"

namespace orbana::configgen {

namespace {

constexpr std::string_view kLoginEntry = ".credentials.json";
// Enough for every login the process's runs can still have started from.
constexpr std::size_t kLinesKept = 256;

std::string login_in(const std::string& generation) { return generation + "/" + std::string(kLoginEntry); }

}  // namespace

// Malformed text does not throw: the parser returns a value that is not an object, which gives an
// empty login.
OAuthLogin OAuthLogin::parse(std::string_view text) {
  OAuthLogin out;
  const Json doc = Json::parse(text, nullptr, false, true);
  if (!doc.is_object()) return out;
  const auto oauth = doc.find("claudeAiOauth");
  if (oauth == doc.end() || !oauth->is_object()) return out;
  // The refresh token identifies a login; the access token stands in only when there is none.
  for (const char* key : {"refreshToken", "accessToken"}) {
    const auto t = oauth->find(key);
    if (t != oauth->end() && t->is_string() && !t->get<std::string>().empty()) {
      out.token = t->get<std::string>();
      break;
    }
  }
  if (const auto e = oauth->find("expiresAt"); e != oauth->end() && e->is_number_integer()) {
    out.expires_at = e->get<std::int64_t>();
  }
  return out;
}

bool better_login(const OAuthLogin& written, const OAuthLogin& current) {
  if (!written.holds_tokens()) return false;
  if (!current.holds_tokens()) return true;
  // Expiry 5000 replaces 4000, but 4000 does not replace 4000, so the same login coming back twice
  // changes nothing.
  if (written.expires_at && current.expires_at) return *written.expires_at > *current.expires_at;
  // A login that says when it expires is the one its CLI last refreshed.
  if (written.expires_at != current.expires_at) return written.expires_at.has_value();
  return written.token != current.token;
}

// The two maps are inverses and change together under mu_. The watch thread uses inotify and stop
// without the lock, so both must exist before it starts and outlive it.
struct LoginKeeper::Watch {
  platform::UniqueFd inotify;
  platform::Waker stop;
  std::map<int, std::string> generations;  // by watch descriptor
  std::map<std::string, int> descriptors;
};

LoginKeeper::LoginKeeper(std::string person_login, const Clock& clock)
    : person_login_(std::move(person_login)), clock_(clock) {}

LoginKeeper::~LoginKeeper() {
  // The thread sits in poll without a timeout, so it must be woken before the join.
  if (watch_) watch_->stop.notify();
  if (watcher_.joinable()) watcher_.join();
}

std::uint64_t LoginKeeper::line_of(const OAuthLogin& login) {
  if (!login.holds_tokens()) return 0;
  for (const auto& [token, line] : lines_) {
    if (token == login.token) return line;
  }
  const std::uint64_t line = next_line_++;
  lines_.emplace_back(login.token, line);
  // New tokens go to the back, so the front is the one added first.
  if (lines_.size() > kLinesKept) lines_.erase(lines_.begin());
  return line;
}

void LoginKeeper::await_refresh(std::unique_lock<std::mutex>& lock, std::uint64_t ticket) {
  const auto end = clock_.mono_now() + kRefreshWait;
  for (;;) {
    const OAuthLogin current = OAuthLogin::parse(read_text(person_login_).value_or(""));
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        (clock_.now() + kRefreshAhead).time_since_epoch());
    // With kRefreshAhead at 5 minutes, a login with 4 minutes left is due and one with 6 is not.
    if (!current.holds_tokens() || !current.expires_at || *current.expires_at > ms.count()) return;
    // Looked up afresh on each pass, because the wait releases mu_ and the entry may be gone. Once
    // the earlier run has ended, emplace succeeds and this run takes the refresh on.
    const auto [first, mine] = refreshing_.emplace(current.token, ticket);
    if (mine) return;
    if (clock_.mono_now() >= end) {
      // That run's CLI did not refresh (another CLI, or a token of its
      // own): this one will.
      first->second = ticket;
      return;
    }
    // The person's own CLI may refresh it too, unseen but for the file.
    changed_.wait_for(lock, std::chrono::milliseconds(50));
  }
}

std::uint64_t LoginKeeper::run_starts(const std::string& generation) {
  bool taken = false;
  std::uint64_t ticket = 0;
  {
    std::unique_lock lock(mu_);
    // What is left in the generation goes back first, so that the wait and the line below see it.
    taken = take_back_held(generation);
    ticket = next_ticket_++;
    if (!person_login_.empty()) await_refresh(lock, ticket);
    // Read again here, since the file may have changed during the wait.
    const std::uint64_t line = line_of(OAuthLogin::parse(read_text(person_login_).value_or("")));
    auto& runs = readers_[generation];
    runs.emplace(ticket, line);
    // The first reader adds the watch, and run_ends drops it with the last.
    if (runs.size() == 1 && !person_login_.empty()) {
      if (!watch_) {
        watch_ = std::make_unique<Watch>();
        watch_->inotify = platform::UniqueFd(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
        // Without inotify no thread starts, and logins go back only through run_starts, run_ends
        // and take_back.
        if (watch_->inotify) watcher_ = std::thread([this] { watch_loop(); });
      }
      if (watch_->inotify) {
        const int wd = ::inotify_add_watch(watch_->inotify.get(), generation.c_str(),
                                           IN_MOVED_TO | IN_CREATE | IN_CLOSE_WRITE | IN_ONLYDIR);
        if (wd >= 0) {
          watch_->generations[wd] = generation;
          watch_->descriptors[generation] = wd;
        }
      }
    }
  }
  // Called with mu_ released, so the callback may call the keeper again.
  if (taken && on_taken_back_) on_taken_back_();
  return ticket;
}

void LoginKeeper::run_ends(const std::string& generation, std::uint64_t ticket) {
  bool taken = false;
  {
    std::lock_guard lock(mu_);
    // Done before the run is removed below, so its line still counts in the judging.
    taken = take_back_held(generation);
    std::erase_if(refreshing_, [&](const auto& r) { return r.second == ticket; });
    changed_.notify_all();
    const auto runs = readers_.find(generation);
    if (runs != readers_.end()) {
      runs->second.erase(ticket);
      if (runs->second.empty()) {
        readers_.erase(runs);
        if (watch_ && watch_->descriptors.contains(generation)) {
          const int wd = watch_->descriptors[generation];
          ::inotify_rm_watch(watch_->inotify.get(), wd);
          // Events already queued for this descriptor then find no generation in watch_loop and
          // are passed over.
          watch_->generations.erase(wd);
          watch_->descriptors.erase(generation);
        }
      }
    }
  }
  if (taken && on_taken_back_) on_taken_back_();
}

void LoginKeeper::take_back(const std::string& generation) {
  bool taken = false;
  {
    std::lock_guard lock(mu_);
    taken = take_back_held(generation);
  }
  if (taken && on_taken_back_) on_taken_back_();
}

bool LoginKeeper::take_back_held(const std::string& generation) {
  if (person_login_.empty()) return false;
  const std::string entry = login_in(generation);
  struct stat st {};
  // lstat, not stat: a link here means there is nothing to take back, as when the event came from
  // the keeper's own rename below.
  if (::lstat(entry.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const auto text = read_text(entry);
  if (!text) return false;
  const OAuthLogin written = OAuthLogin::parse(*text);
  const OAuthLogin current = OAuthLogin::parse(read_text(person_login_).value_or(""));
  bool theirs = true;
  if (const auto runs = readers_.find(generation); runs != readers_.end()) {
    const std::uint64_t line = line_of(current);
    theirs = std::all_of(runs->second.begin(), runs->second.end(), [&](const auto& run) { return run.second == line; });
  }
  bool taken = false;
  if (theirs && better_login(written, current)) {
    taken = write_with_mode(person_login_, *text, mode_of(person_login_, 0600));
    if (!taken) return false;  // the CLI's login stays where it is until a later try
    refreshing_.erase(current.token);
    changed_.notify_all();
    // A refresh of the person's login continues its line.
    const std::uint64_t line = line_of(current);
    const auto known = std::find_if(lines_.begin(), lines_.end(), [&](const auto& l) { return l.first == written.token; });
    if (known != lines_.end()) {
      known->second = line;
    } else {
      lines_.emplace_back(written.token, line);
      if (lines_.size() > kLinesKept) lines_.erase(lines_.begin());
    }
  }
  // The link is made beside the entry and renamed over it, so the entry's name is never missing. A
  // leftover under the temporary name would make symlink fail.
  const std::string link = entry + ".orbana-link";
  ::unlink(link.c_str());
  if (::symlink(person_login_.c_str(), link.c_str()) == 0 && ::rename(link.c_str(), entry.c_str()) != 0) {
    ::unlink(link.c_str());
  }
  return taken;
}

void LoginKeeper::watch_loop() {
  alignas(struct inotify_event) char buf[16 * 1024];
  for (;;) {
    pollfd fds[2] = {{watch_->inotify.get(), POLLIN, 0}, {watch_->stop.fd(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    const ssize_t n = ::read(watch_->inotify.get(), buf, sizeof buf);
    if (n <= 0) continue;
    // Several events for one generation in the same read lead to a single take-back.
    std::set<int> landed;
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const struct inotify_event*>(buf + at);
      // Events about the directory itself, such as the end of a watch, carry no name.
      if (e->len > 0 && std::string_view(e->name) == kLoginEntry) landed.insert(e->wd);
      at += static_cast<ssize_t>(sizeof(struct inotify_event) + e->len);
    }
    bool taken = false;
    {
      std::lock_guard lock(mu_);
      for (const int wd : landed) {
        if (const auto g = watch_->generations.find(wd); g != watch_->generations.end()) {
          // The call stands before the || so that an earlier success does not skip it.
          taken = take_back_held(g->second) || taken;
        }
      }
    }
    if (taken && on_taken_back_) on_taken_back_();
  }
}

}  // namespace orbana::configgen
