#pragma once
// The request body bytes the server holds at once, across every
// connection. Each body takes its bytes from the budget as they arrive and
// gives them back when its holder goes: once the request's handler is
// through with it, or the connection closes first. A body that does not fit
// is refused at once, never queued, so a few large uploads cannot together
// take the process's memory, whatever each one's own limit allows.
//
// Part of the budget is a reserve for small bodies (JSON-sized): a body
// larger than `small`, or expected to be, grows only into what the reserve
// leaves, so uploads cannot take the room a person's message or a saved
// role needs. And no one client holds more than `per_client` bytes at
// once: with `per_client` at most the cap less the reserve, whatever one
// client sends, over however many connections, leaves every other client
// the reserve.
//
//   BodyBudget budget(576 << 20, {.reserve = 64 << 20, .small = 8 << 20}, 512 << 20);
//   BodyBudget::Hold hold = budget.hold(content_length, client_key(peer_ip));
//   if (!hold.grow_to(bytes_arrived)) refuse_503();
//   ... read the body, handle the request; the bytes go back with `hold`.
//
// Thread-safe; a hold may outlive its budget.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace orbana::http {

// The part of a body budget kept for small bodies.
struct BodyReserve {
  // Bytes of the cap that only small bodies may use.
  std::uint64_t reserve = 0;
  // The largest body that counts as small.
  std::uint64_t small = 0;
};

// The client a peer address counts as for a budget's share: an IPv4
// address (also when written IPv4-mapped), or an IPv6 address's /64, the
// block one host is usually given.
std::string client_key(std::string_view address);

class BodyBudget {
  struct State;

 public:
  // `cap` bytes in all; 0: no cap. A reserve past the cap leaves large
  // bodies nothing. `per_client`: the most one client holds; 0: no share
  // of its own.
  explicit BodyBudget(std::uint64_t cap, BodyReserve reserve = {}, std::uint64_t per_client = 0)
      : state_(std::make_shared<State>(cap, reserve.reserve < cap ? cap - reserve.reserve : 0, reserve.small,
                                       per_client)) {}
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  // One body's share, empty at first. Move-only.
  class Hold {
   public:
    Hold() = default;
    Hold(Hold&& other) noexcept;
    Hold& operator=(Hold&& other) noexcept;
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold() { release(); }

    // Makes the share at least `bytes`; false (the share unchanged) when
    // the budget, or the client's share of it, has not that much left for
    // a body of this size. A hold from no budget holds nothing and always
    // grows.
    bool grow_to(std::uint64_t bytes);
    std::uint64_t bytes() const { return bytes_; }

   private:
    friend class BodyBudget;
    Hold(std::shared_ptr<State> state, bool large, std::string client)
        : state_(std::move(state)), client_(std::move(client)), large_(large) {}
    void release() noexcept;

    std::shared_ptr<State> state_;
    std::string client_;                  // empty: counted for no client
    bool large_ = false;                  // past `small`: kept out of the reserve
    std::uint64_t bytes_ = 0;
  };

  // A share for a body expected to reach `expected` bytes (its declared
  // length; 0 when unknown), counted for `client` (client_key; empty: no
  // client's share).
  Hold hold(std::uint64_t expected = 0, std::string client = {}) const;
  // Whether a body of `bytes` would fit what is left now, for `client`.
  bool fits(std::uint64_t bytes, std::string_view client = {}) const;
  // Whether `client`'s share has `bytes` more left now.
  bool client_fits(std::uint64_t bytes, std::string_view client) const;
  // Bytes held now, in all and for one client.
  std::uint64_t used() const { return state_->used.load(); }
  std::uint64_t used_by(std::string_view client) const;
  std::uint64_t cap() const { return state_->cap; }

 private:
  struct State {
    State(std::uint64_t c, std::uint64_t large, std::uint64_t s, std::uint64_t per)
        : cap(c), large_cap(large), small(s), per_client(per) {}
    // The most a body, large or small, may take the budget's use to.
    std::uint64_t limit_for(bool large) const { return large ? large_cap : cap; }
    const std::uint64_t cap;
    const std::uint64_t large_cap;
    const std::uint64_t small;
    const std::uint64_t per_client;
    std::atomic<std::uint64_t> used{0};
    // Bytes held per client; a client holding nothing has no entry.
    std::mutex clients_mu;
    std::unordered_map<std::string, std::uint64_t> clients;
  };
  const std::shared_ptr<State> state_;
};

}  // namespace orbana::http
