#pragma once
// The request bodies the connections are reading, each from the end of its
// head until its request is taken or its connection closes: where its bytes
// are kept, its limit, its share of what bodies may hold, and the rate it
// arrives at. The transport hands every read of a body to arrived(), which
// decides all of it; the transport itself keeps no rule of its own.
//
// Where a body is kept. A body of at most `in_memory` bytes (never less
// than the slow floor) is kept in memory, in the transport's own string,
// and charged to the memory budget for its bytes. Its room is given here,
// ahead of each read, so the string never grows on its own (by doubling):
// it holds at most one read (`read_size`) more than has arrived, as the
// connection's read buffer does. A body that passes it is written, from
// then on at every read, to a BodyFile (an unnamed file in `file_dir`) and
// charged to the file budget for its bytes; its string is emptied after
// each write, so it holds about one read in memory, whatever its size and
// however it is sent (declared length or chunked). Its handler reads it
// mapped from the file. So the memory bodies hold is bounded by the memory
// budget, the disk they take by the file budget, and no large body is ever
// held in memory. The write goes to the page cache on the connection's own
// I/O thread; a disk that holds writes back slows that thread's other
// connections while it does.
//
// Who may keep whom out. A body is charged for what has arrived, never for
// what its head declares, so a client that declares a large body and sends
// it slowly (or not at all) holds only what it sent. Under `slow_floor`
// bytes (so, in memory) a body may be as slow as it likes, but it keeps its
// share only while no other body needs the room: a body that does not fit
// makes the bodies that have waited under the floor for `floor_yield` give
// their shares back, its own client's first, oldest first, and their
// connections close (their next bytes, if any come first, are answered
// 503). Past the floor (in a file, when `in_memory` is the floor), a body
// must bring at least `min_rate` bytes a second over each `rate_window`
// from when it passed the floor: one that arrives slower is refused when
// its next bytes arrive (408), and one that stalls is ended by the sweep
// (sweep()), which the transport runs a few times per window. Each
// budget's `per_client` share bounds what one client (client_key) holds in
// it, over however many connections: with shares small enough beside the
// cap, a few clients at the floor or at the rate still leave the others
// room (server/body_bounds.h states the server's figures). The bodies that
// may give way, and those the sweep may end, are kept in indexes ordered as
// they are taken, so making room and sweeping look only at the bodies they
// end: admitting a body costs the same beside any number of bodies held.
//
//   BodyIntake intake({.memory = {.cap = 256 << 20, .per_client = 96 << 20},
//                      .files = {.cap = 2ull << 30, .per_client = 512 << 20}, .min_rate = 64 << 10});
//   if (auto refused = intake.begin(id, {.limit = route_limit, .declared = n, .client = key}, now, end_connection)) answer(*refused);
//   if (auto refused = intake.arrived(id, body_string, whole, now)) answer(*refused);  // after each read
//   BodyIntake::Taken body = intake.take(id);        // the request is in: its share, and its file if any
//   for (auto& end : intake.sweep(now)) end();       // on a timer
//
// Thread-safe; calls for one connection come one at a time (its strand).
// A file is written outside the lock, on the connection's own thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/body_budget.h"
#include "http/body_file.h"

namespace orbana::http {

// A refusal the transport answers itself: the status and the {"error": ...}
// text.
using Refusal = std::pair<int, std::string>;

inline constexpr std::string_view kBodiesFull = "server busy: too many request bodies in progress, try again later";
inline constexpr std::string_view kBodyTooSlow = "request body arrives too slowly";
inline constexpr std::string_view kBodyNotStored = "server busy: the request body could not be stored, try again later";

// One budget's bounds (BodyBudget).
struct BodyShares {
  std::uint64_t cap = 0;  // bytes held at once across connections; 0: no cap
  BodyReserve reserve{};
  std::uint64_t per_client = 0;  // the most one client holds; 0: no share of its own
};

class BodyIntake {
 public:
  using Clock = std::chrono::steady_clock;

  struct Options {
    // Bodies kept in memory, charged for the room their strings hold.
    BodyShares memory{};
    // Bodies written to files, charged for their bytes.
    BodyShares files{};
    // The largest body kept in memory; raised to `slow_floor` when below.
    std::uint64_t in_memory = 64 * 1024;
    // Where body files are made; "": the system's temporary folder.
    std::string file_dir{};
    // The most the transport reads at once, so the most a body's string
    // gains between two calls of arrived().
    std::uint64_t read_size = 4 * 1024;
    // Bytes a second a body holding more than `slow_floor` must keep up
    // over each window; 0: no floor on the rate.
    std::uint64_t min_rate = 0;
    std::chrono::milliseconds rate_window{10000};
    std::uint64_t slow_floor = 64 * 1024;
    // How long a body under the floor keeps its share before another that
    // needs the room may take it.
    std::chrono::milliseconds floor_yield{1000};
  };

  // A body about to be read.
  struct Body {
    std::uint64_t limit = UINT64_MAX;
    Refusal too_large{413, "request body too large"};  // the answer past `limit`
    std::optional<std::uint64_t> declared{};           // its Content-Length; none when chunked
    std::string client{};                              // client_key of its peer
  };

  // A body read whole: its share, to be kept as long as the body is, and
  // its file when it was written to one (else it is the transport's
  // string).
  struct Taken {
    BodyBudget::Hold hold;
    std::shared_ptr<BodyFile> file;
  };

  explicit BodyIntake(Options o);

  // The refusal of a body from its head: a declared length past its limit,
  // or one that does not fit what its budget, or its client's share, has
  // left once the bodies waiting under the floor gave way (503). Otherwise
  // the body is noted for the connection, holding nothing yet; `end` is
  // what the sweep calls to end its connection should it stall.
  std::optional<Refusal> begin(std::uint64_t connection_id, Body body, Clock::time_point now,
                               std::function<void()> end);

  // The connection's body has grown: `unwritten` holds its bytes not yet
  // in a file (all of them while it is in memory), `whole` when that is the
  // end of it. Charges it (bodies waiting under the floor giving way when it
  // does not fit), checks its limit and its rate, and for a body past
  // `in_memory` writes `unwritten` to its file and empties it. A refusal
  // gives the body's share back. Nothing for a connection with no body
  // being read.
  std::optional<Refusal> arrived(std::uint64_t connection_id, std::string& unwritten, bool whole,
                                 Clock::time_point now);

  // The connection's request is in whole (or refused, or its connection
  // closed): its body's share and file.
  Taken take(std::uint64_t connection_id);

  // The enders of the bodies that stalled below the rate (no bytes for a
  // whole window), each returned once; call them without holding anything
  // the connections need.
  std::vector<std::function<void()>> sweep(Clock::time_point now);

  // Whether a body is being read on the connection.
  bool reading(std::uint64_t connection_id) const;

  // Bytes held now, in memory and in files.
  std::uint64_t held() const { return memory_.used(); }
  std::uint64_t held_in_files() const { return files_.used(); }

  // The bodies looked at, in all, to find those that give way and those
  // that stalled: grows with the bodies that give way or stall, never with
  // the bodies held.
  std::uint64_t looked_at() const {
    std::lock_guard lk(mu_);
    return looked_at_;
  }

 private:
  struct Entry {
    Body body;
    BodyBudget::Hold hold;           // in memory_, or in files_ once it has a file
    std::shared_ptr<BodyFile> file;  // from when it passes in_memory
    std::function<void()> end;
    std::uint64_t size = 0;  // bytes arrived, in memory and in its file
    Clock::time_point begun;
    Clock::time_point window_start;
    std::uint64_t window_size = 0;
    Clock::time_point last_arrival;  // of the last bytes that grew it
    bool ending = false;    // its connection is being closed
    bool gave_way = false;  // its share went to another body
    bool yields = false;    // in yielding_: it may give way
    std::optional<Clock::time_point> stall_key;  // its key in stalling_, when there
  };

  // A body's place in an index: when it began, or last grew, and its
  // connection.
  using Since = std::pair<Clock::time_point, std::uint64_t>;

  // Whether `e` is one that may give way to a body that needs the room:
  // in memory, holding a share, under the floor, its connection not
  // closing.
  bool may_yield(const Entry& e) const;

  // Brings the indexes in line with `e` after it changed; `forget` takes it
  // out of them, before it is erased. Under mu_.
  void index(std::uint64_t connection_id, Entry& e);
  void forget(std::uint64_t connection_id, Entry& e);

  // Charges `e`, now `size` bytes, to its budget: in memory, or in its
  // file, moving it there when it passes in_memory; false when it does not
  // fit. Under mu_.
  bool charge(std::uint64_t connection_id, Entry& e, std::uint64_t size, Clock::time_point now,
              std::vector<std::function<void()>>& enders);

  // The room a body's string of `size` bytes and `capacity` is to be
  // given before the next read; 0 when it has enough, or is written out.
  std::uint64_t room_for(const Entry& e, std::uint64_t size, std::uint64_t capacity) const;

  // Takes the shares of bodies waiting in memory under the floor (not
  // `for_id`'s) until `fits` holds, `client` needing `need` bytes more;
  // whether it came to. Their enders go to `enders`. Under mu_.
  bool make_room(std::uint64_t for_id, const std::string& client, std::uint64_t need, Clock::time_point now,
                 const std::function<bool()>& fits, std::vector<std::function<void()>>& enders);

  // Whether the body fell below the rate over a window that ended by
  // `now`; starts the next window when one has passed.
  bool too_slow(Entry& e, Clock::time_point now) const;

  // Forgets the body, giving its share back outside the lock.
  void drop(std::uint64_t connection_id);

  const Options opts_;
  BodyBudget memory_;
  BodyBudget files_;
  mutable std::mutex mu_;
  std::map<std::uint64_t, Entry> bodies_;
  // The bodies that may give way, oldest first: all of them, and each
  // client's, kept as bodies change, so that making room looks only at
  // the bodies that give way.
  std::set<Since> yielding_;
  std::map<std::string, std::set<Since>, std::less<>> yielding_by_client_;
  // The bodies past the floor the sweep may end, by when they last grew,
  // so that the sweep looks only at those that stalled.
  std::set<Since> stalling_;
  std::uint64_t looked_at_ = 0;
};

}  // namespace orbana::http
