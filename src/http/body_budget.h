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
// role needs.
//
//   BodyBudget budget(512 << 20, {.reserve = 64 << 20, .small = 8 << 20});
//   BodyBudget::Hold hold = budget.hold(content_length);
//   if (!hold.grow_to(bytes_arrived)) refuse_503();
//   ... read the body, handle the request; the bytes go back with `hold`.
//
// Thread-safe; a hold may outlive its budget.

#include <atomic>
#include <cstdint>
#include <memory>

namespace orbana::http {

// The part of a body budget kept for small bodies.
struct BodyReserve {
  // Bytes of the cap that only small bodies may use.
  std::uint64_t reserve = 0;
  // The largest body that counts as small.
  std::uint64_t small = 0;
};

class BodyBudget {
  struct State;

 public:

  // `cap` bytes in all; 0: no cap. A reserve past the cap leaves large
  // bodies nothing.
  explicit BodyBudget(std::uint64_t cap, BodyReserve reserve = {})
      : state_(std::make_shared<State>(cap, reserve.reserve < cap ? cap - reserve.reserve : 0, reserve.small)) {}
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
    // the budget has not that much left for a body of this size. A hold
    // from no budget holds nothing and always grows.
    bool grow_to(std::uint64_t bytes);
    std::uint64_t bytes() const { return bytes_; }

   private:
    friend class BodyBudget;
    Hold(std::shared_ptr<const State> state, bool large) : state_(std::move(state)), large_(large) {}
    void release() noexcept;

    std::shared_ptr<const State> state_;
    bool large_ = false;                  // past `small`: kept out of the reserve
    std::uint64_t bytes_ = 0;
  };

  // A share for a body expected to reach `expected` bytes (its declared
  // length; 0 when unknown).
  Hold hold(std::uint64_t expected = 0) const;
  // Whether a body of `bytes` would fit what is left now.
  bool fits(std::uint64_t bytes) const;
  // Bytes held now.
  std::uint64_t used() const { return state_->used.load(); }
  std::uint64_t cap() const { return state_->cap; }

 private:
  struct State {
    State(std::uint64_t c, std::uint64_t large, std::uint64_t s) : cap(c), large_cap(large), small(s) {}
    // The most a body, large or small, may take the budget's use to.
    std::uint64_t limit_for(bool large) const { return large ? large_cap : cap; }
    const std::uint64_t cap;
    const std::uint64_t large_cap;
    const std::uint64_t small;
    mutable std::atomic<std::uint64_t> used{0};
  };
  const std::shared_ptr<const State> state_;
};

}  // namespace orbana::http
