#pragma once
// Sealing of the secrets the database keeps: base agents' API tokens, skill
// registries' access settings and knowledge bases' tokens.
//
// A sealed value is "enc:v1:" followed by base64(nonce | ciphertext | tag),
// AES-256-GCM with a fresh 12-byte random nonce per value and a 16-byte tag.
// A stored value without the prefix was written before sealing existed and
// reads back as it is, so existing databases keep working and are sealed as
// their rows are next written.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orbana::repo {

class SecretBox {
 public:
  static constexpr std::size_t kKeySize = 32;
  static constexpr std::string_view kPrefix = "enc:v1:";
  using Key = std::array<std::uint8_t, kKeySize>;

  explicit SecretBox(const Key& key) : key_(key) {}
  ~SecretBox();
  SecretBox(const SecretBox&) = delete;
  SecretBox& operator=(const SecretBox&) = delete;

  // Reads the key from `path`, which must hold exactly 32 bytes. When the
  // file does not exist it is created first (and its folder when missing)
  // with 32 random bytes and mode 0600, atomically: a reader never sees a
  // partial key, and of two processes creating it at once both end up with
  // the same key.
  static Result<std::unique_ptr<SecretBox>> from_key_file(const std::string& path);

  // Empty text stays empty: "no secret" needs no sealing.
  Result<std::string> seal(std::string_view plain) const;
  // A sealed value gives its plain text; any other value is returned as it
  // is. A sealed value that does not open (another key, damaged text) is an
  // error, never a silently empty secret.
  Result<std::string> unseal(std::string_view stored) const;

  static bool is_sealed(std::string_view stored) { return stored.starts_with(kPrefix); }

 private:
  Key key_;
};

}  // namespace orbana::repo
