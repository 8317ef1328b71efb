#pragma once
// The request body bytes the server holds at once, across every
// connection. Each body takes its bytes from the budget before it is read
// (its declared length), or as it grows (a chunked body), and gives them
// back when its holder goes: once the request's handler is through with
// it, or the connection closes first. A body that does not fit is refused
// at once, never queued, so a few large uploads cannot together take the
// process's memory, whatever each one's own limit allows.
//
//   BodyBudget budget(512 << 20);
//   BodyBudget::Hold hold = budget.hold();
//   if (!hold.grow_to(content_length)) refuse_503();
//   ... read the body, handle the request; the bytes go back with `hold`.
//
// Thread-safe; a hold may outlive its budget.

#include <atomic>
#include <cstdint>
#include <memory>

namespace orbana::http {

class BodyBudget {
 public:
  // `cap` bytes in all; 0: no cap.
  explicit BodyBudget(std::uint64_t cap) : cap_(cap) {}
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
    // the budget has not that much left. A hold from no budget holds
    // nothing and always grows.
    bool grow_to(std::uint64_t bytes);
    std::uint64_t bytes() const { return bytes_; }

   private:
    friend class BodyBudget;
    explicit Hold(std::shared_ptr<std::atomic<std::uint64_t>> used, std::uint64_t cap)
        : used_(std::move(used)), cap_(cap) {}
    void release() noexcept;

    std::shared_ptr<std::atomic<std::uint64_t>> used_;
    std::uint64_t cap_ = 0;
    std::uint64_t bytes_ = 0;
  };

  Hold hold() const { return cap_ == 0 ? Hold() : Hold(used_, cap_); }
  // Bytes held now.
  std::uint64_t used() const { return used_->load(); }
  std::uint64_t cap() const { return cap_; }

 private:
  const std::uint64_t cap_;
  const std::shared_ptr<std::atomic<std::uint64_t>> used_ = std::make_shared<std::atomic<std::uint64_t>>(0);
};

}  // namespace orbana::http
