#pragma once
// Serialises work per key (a chat id) in arrival order, without a waiting
// list: each acquirer waits only for the holder before it.
//
//   im::SessionLock locks;
//   auto release = locks.acquire(chat_id);  // waits for the previous holder
//   ...                                     // one message of that chat
//   release();                              // or let it go out of scope
//
// Keys are independent: holders of different keys never wait for each
// other. Thread safety: acquire() may be called from any thread at once.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace orbana::im {

class SessionLock {
 public:
  // Releases once: by release() or, failing that, by the destructor.
  class Held {
   public:
    Held() = default;
    Held(Held&& other) noexcept;
    Held& operator=(Held&& other) noexcept;
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() { release(); }

    void release();
    void operator()() { release(); }

   private:
    friend class SessionLock;
    struct Signal;
    Held(SessionLock* owner, std::string key, std::shared_ptr<Signal> signal)
        : owner_(owner), key_(std::move(key)), signal_(std::move(signal)) {}

    SessionLock* owner_ = nullptr;
    std::string key_;
    std::shared_ptr<Signal> signal_;
  };

  // Returns once every earlier holder of `key` has released.
  Held acquire(std::string_view key);

  // Keys with a holder (waiting ones included).
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  // The latest holder's completion signal per key.
  std::unordered_map<std::string, std::shared_ptr<Held::Signal>> chains_;
};

}  // namespace orbana::im
