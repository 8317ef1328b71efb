#pragma once
// The request bodies the connections are reading, each from the end of its
// head until its request is taken or its connection closes: its limit, its
// share of the body budget, and the rate it arrives at.
//
// A body is charged for what has arrived, never for what its head
// declares, so a client that declares a large body and sends it slowly (or
// not at all) holds only what it sent. Under `slow_floor` bytes a body may
// be as slow as it likes, but it keeps its share only while no other body
// needs the room: a body that does not fit makes the bodies that have
// waited under the floor for `floor_yield` give their shares back, its own
// client's first, oldest first, and their connections close (their next
// bytes, if any come first, are answered 503). So connections that stop at
// the floor, however many, never keep a whole body out, and the budget
// stays the bound of what bodies hold. Past the floor, a body must bring
// at least `min_rate` bytes a second over each `rate_window` from when it
// passed the floor: one that arrives slower is refused when its next bytes
// arrive (408), and one that stalls is ended by the sweep (sweep()), which
// the transport runs a few times per window.
//
//   BodyIntake intake({.budget = 512 << 20, .min_rate = 64 << 10});
//   if (auto refused = intake.begin(id, {.limit = route_limit, .declared = n, .client = key}, now, end_connection)) answer(*refused);
//   if (auto refused = intake.arrived(id, body.size(), whole, now)) answer(*refused);  // after each read
//   BodyBudget::Hold hold = intake.take(id);        // the request is in
//   for (auto& end : intake.sweep(now)) end();      // on a timer
//
// Thread-safe.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/body_budget.h"

namespace orbana::http {

// A refusal the transport answers itself: the status and the {"error": ...}
// text.
using Refusal = std::pair<int, std::string>;

inline constexpr std::string_view kBodiesFull = "server busy: too many request bodies in progress, try again later";
inline constexpr std::string_view kBodyTooSlow = "request body arrives too slowly";

class BodyIntake {
 public:
  using Clock = std::chrono::steady_clock;

  struct Options {
    // Body bytes held at once across connections; 0: no cap.
    std::uint64_t budget = 0;
    // Of that, kept for bodies of at most `reserve.small` bytes.
    BodyReserve reserve{};
    // The most one client (client_key) holds; 0: no share of its own.
    std::uint64_t per_client = 0;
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

  explicit BodyIntake(Options o) : opts_(o), budget_(o.budget, o.reserve, o.per_client) {}

  // The refusal of a body from its head: a declared length past its limit,
  // or one that does not fit what the budget, or its client's share, has
  // left once the bodies waiting under the floor gave way (503). Otherwise
  // the
  // body is noted for the connection, holding nothing yet; `end` is what
  // the sweep calls to end its connection should it stall.
  std::optional<Refusal> begin(std::uint64_t connection_id, Body body, Clock::time_point now,
                               std::function<void()> end);

  // The connection's body has `size` bytes now, `whole` when that is all of
  // it: charged to the budget (bodies waiting under the floor giving way
  // when it does not fit), and checked against its limit and the rate. A
  // refusal gives the body's share back. Nothing for a connection with no
  // body being read.
  std::optional<Refusal> arrived(std::uint64_t connection_id, std::uint64_t size, bool whole, Clock::time_point now);

  // The connection's request is in whole (or refused, or its connection
  // closed): its body's share, to be kept as long as the body is.
  BodyBudget::Hold take(std::uint64_t connection_id);

  // The enders of the bodies that stalled below the rate (no bytes for a
  // whole window), each returned once; call them without holding anything
  // the connections need.
  std::vector<std::function<void()>> sweep(Clock::time_point now);

  // Whether a body is being read on the connection.
  bool reading(std::uint64_t connection_id) const;

  // Bytes held now.
  std::uint64_t held() const { return budget_.used(); }

 private:
  struct Entry {
    Body body;
    BodyBudget::Hold hold;
    std::function<void()> end;
    std::uint64_t size = 0;
    Clock::time_point begun;
    Clock::time_point window_start;
    std::uint64_t window_size = 0;
    Clock::time_point last_arrival;  // of the last bytes that grew it
    bool ending = false;    // its connection is being closed
    bool gave_way = false;  // its share went to another body
  };

  // Takes the shares of bodies waiting under the floor (not `for_id`'s)
  // until `fits` holds, `client` needing `need` bytes more; whether it came
  // to. Their enders go to `enders`. Under mu_.
  bool make_room(std::uint64_t for_id, const std::string& client, std::uint64_t need, Clock::time_point now,
                 const std::function<bool()>& fits, std::vector<std::function<void()>>& enders);

  // Whether the body fell below the rate over a window that ended by
  // `now`; starts the next window when one has passed.
  bool too_slow(Entry& e, Clock::time_point now) const;

  const Options opts_;
  BodyBudget budget_;
  mutable std::mutex mu_;
  std::map<std::uint64_t, Entry> bodies_;
};

}  // namespace orbana::http
