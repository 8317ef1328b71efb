#pragma once
// The server's budget of open connections, so that clients cannot take
// every descriptor of the process. Each HTTP connection holds a place from
// its start to its close; a WebSocket session holds one from its upgrade
// until its socket closes. Sessions may take at most half of the budget,
// so that however many browsers keep sessions open, the API stays
// reachable over plain HTTP.
//
//   ConnectionBudget budget(root, 512);
//   if (!budget.admit(id, close_it_if_idle)) close_now();  // on accept
//   ContextPtr ctx = budget.begin_request(id);              // per request
//   budget.end_request(id);                                 // answer out
//   auto place = budget.take_session();                     // on upgrade
//   if (!place) answer_503();                               // sessions full
//   budget.end(id);                                         // closed
//
// Past the budget, a new connection makes the oldest idle one (no request
// in progress) close and takes its place; with none idle the new one is
// refused. A session is never idle: it is closed only by its ends.
//
// Each request's context descends from its connection's, which ends when
// the connection does (end()) or when `root` ends, so work for a client
// that went away stops.
//
// Thread-safe. Connections are told apart by ids that grow (RESTinio's),
// so the smallest idle id is the oldest idle connection.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "base/context.h"

namespace orbana::http {

class ConnectionBudget {
 public:
  // `cap` places in all (0: no cap, for connections and sessions alike).
  ConnectionBudget(ContextPtr root, std::size_t cap);
  ~ConnectionBudget();
  ConnectionBudget(const ConnectionBudget&) = delete;
  ConnectionBudget& operator=(const ConnectionBudget&) = delete;

  // A new connection asks for a place. `close_if_idle` is kept to close it
  // later should a newer connection need its place; it is called without
  // any lock held, and must itself check that the connection is still idle.
  // False: refused, the connection is to close at once.
  bool admit(std::uint64_t connection_id, std::function<void()> close_if_idle);

  // A request has arrived on the connection: it is busy until as many
  // end_request calls. The context the request runs under.
  ContextPtr begin_request(std::uint64_t connection_id);
  // That request's answer is out, or can no longer go out.
  void end_request(std::uint64_t connection_id) noexcept;

  // The connection closed, or was handed to a WebSocket session: ends its
  // context and frees its place. Unknown ids are ignored.
  void end(std::uint64_t connection_id) noexcept;

  // A place for one WebSocket session, freed when the returned holder goes
  // (keep it exactly as long as the session's socket is open); null when
  // sessions already fill half the budget. Taken while the upgraded
  // connection still holds its own place, which end() then frees: the
  // session takes that place over. The holder may outlive the budget.
  [[nodiscard]] std::shared_ptr<void> take_session();

  // Places in use now: connections and sessions.
  std::size_t in_use() const;
  // The most sessions at once (0: no cap).
  std::size_t session_cap() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace orbana::http
