/*
 * Counts the request body bytes held at once, in total and per client, and refuses growth past
 * either limit. A hold starts empty, takes bytes as its body grows and gives them back when
 * destroyed or assigned over. Holds share the budget's state through a shared pointer, where the
 * total is atomic and the per-client map is guarded by a mutex. The fits queries only look;
 * growing a hold is what claims bytes.
 */
#include "http/body_budget.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <utility>

namespace orbana::http {

namespace {

// Adds `more` to `used` unless that passes `limit`.
bool take(std::atomic<std::uint64_t>& used, std::uint64_t more, std::uint64_t limit) {
  // A failed exchange reloads the current count, so the limit is tested again on each try.
  // Comparing with limit - now avoids overflow in a sum, and now > limit must come first or that
  // subtraction would wrap: small bodies may already have pushed use past the limit for large
  // ones.
  std::uint64_t now = used.load();
  do {
    if (now > limit || more > limit - now) return false;
  } while (!used.compare_exchange_weak(now, now + more));
  return true;
}

}  // namespace

std::string client_key(std::string_view address) {
  std::string text(address);
  if (text.size() > 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  // A zone suffix has to go before parsing, since inet_pton does not accept one.
  if (const auto zone = text.find('%'); zone != std::string::npos) text.resize(zone);
  unsigned char v6[16];
  if (::inet_pton(AF_INET6, text.c_str(), v6) != 1) return text;  // IPv4, or not an address: as written
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  char out[INET6_ADDRSTRLEN];
  // A mapped address gets the plain IPv4 text, so one client has the same key in both spellings.
  if (std::equal(v6, v6 + 12, kMapped)) {
    return ::inet_ntop(AF_INET, v6 + 12, out, sizeof out) != nullptr ? std::string(out) : text;
  }
  // Joins bytes in pairs, so 0xfe and 0x80 print as fe80. The longest result is 24 characters,
  // well within the buffer.
  std::snprintf(out, sizeof out, "%x:%x:%x:%x::/64", v6[0] << 8 | v6[1], v6[2] << 8 | v6[3], v6[4] << 8 | v6[5],
                v6[6] << 8 | v6[7]);
  return out;
}

BodyBudget::Hold BodyBudget::hold(std::uint64_t expected, std::string client) const {
  if (state_->cap == 0) return Hold();
  // With no per-client limit, dropping the name lets the hold skip the mutex and the map.
  if (state_->per_client == 0) client.clear();
  return Hold(state_, expected > state_->small, std::move(client));
}

bool BodyBudget::fits(std::uint64_t bytes, std::string_view client) const {
  if (state_->cap == 0) return true;
  const std::uint64_t limit = state_->limit_for(bytes > state_->small);
  // A snapshot: other holds may grow right after it, so a true answer reserves nothing.
  const std::uint64_t now = state_->used.load();
  if (now > limit || bytes > limit - now) return false;
  return client_fits(bytes, client);
}

bool BodyBudget::client_fits(std::uint64_t bytes, std::string_view client) const {
  if (state_->cap == 0 || state_->per_client == 0 || client.empty()) return true;
  const std::uint64_t mine = used_by(client);
  return mine <= state_->per_client && bytes <= state_->per_client - mine;
}

std::uint64_t BodyBudget::used_by(std::string_view client) const {
  // The mutex is not recursive, so this must not be called with it already held.
  std::lock_guard lk(state_->clients_mu);
  const auto it = state_->clients.find(std::string(client));
  return it == state_->clients.end() ? 0 : it->second;
}

BodyBudget::Hold::Hold(Hold&& other) noexcept
    : state_(std::move(other.state_)),
      client_(std::move(other.client_)),
      large_(other.large_),
      bytes_(std::exchange(other.bytes_, 0)) {}

BodyBudget::Hold& BodyBudget::Hold::operator=(Hold&& other) noexcept {
  if (this != &other) {
    // Must run before the members are replaced, while they still name the budget and client that
    // the old bytes were taken from.
    release();
    state_ = std::move(other.state_);
    client_ = std::move(other.client_);
    large_ = other.large_;
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

bool BodyBudget::Hold::grow_to(std::uint64_t bytes) {
  if (!state_) return true;
  if (bytes <= bytes_) return true;
  State& s = *state_;
  const std::uint64_t more = bytes - bytes_;
  // Once large, a hold stays large. With small at 8, growing from 6 to 10 asks for only 4 more,
  // but against the limit for large bodies.
  const bool large = large_ || bytes > s.small;
  if (client_.empty()) {
    if (!take(s.used, more, s.limit_for(large))) return false;
  } else {
    // The client's count and the budget's change together, so that neither
    // holds bytes the other refused.
    std::lock_guard lk(s.clients_mu);
    std::uint64_t& mine = s.clients[client_];
    // The total is taken last, so a refusal by the client's share leaves nothing to undo there. A
    // refused first growth then removes the zero entry that the lookup created.
    if (mine > s.per_client || more > s.per_client - mine || !take(s.used, more, s.limit_for(large))) {
      if (mine == 0) s.clients.erase(client_);
      return false;
    }
    mine += more;
  }
  large_ = large;
  bytes_ = bytes;
  return true;
}

void BodyBudget::Hold::release() noexcept {
  if (!state_ || bytes_ == 0) return;
  if (!client_.empty()) {
    std::lock_guard lk(state_->clients_mu);
    const auto it = state_->clients.find(client_);
    // The minimum keeps the unsigned count from wrapping below zero, and dropping empty entries
    // keeps the map from growing with each client ever seen.
    if (it != state_->clients.end() && (it->second -= std::min(it->second, bytes_)) == 0) state_->clients.erase(it);
  }
  state_->used.fetch_sub(bytes_);
  bytes_ = 0;
}

}  // namespace orbana::http
