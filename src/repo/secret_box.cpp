/*
 * Encrypts and decrypts texts with AES-256-GCM under one key held in memory, and obtains that key
 * from a file. from_key_file opens the file, or has create_key_file make it and then tries again;
 * read_key turns its bytes into the key that the box copies. seal fills one buffer with nonce,
 * ciphertext and tag and encodes it behind the prefix, and unseal takes the same layout apart, so
 * both must agree on sizes and order.
 */
#include "repo/secret_box.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

namespace orbana::repo {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;

std::string errno_text(int err) { return std::strerror(err); }

struct CipherCtx {
  // May be null when allocation fails, so users test `p` before the first call; freeing null does
  // nothing.
  EVP_CIPHER_CTX* p = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(p); }
};

std::string base64_encode(const std::vector<unsigned char>& in) {
  // Four characters for every three bytes begun: 29 bytes give 4 * (31 / 3) = 40. EVP_EncodeBlock
  // also writes a closing NUL, which lands on the string's own terminator.
  std::string out(4 * ((in.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), in.data(), static_cast<int>(in.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Strict: a length that is a multiple of four, padding only at the end.
Result<std::vector<unsigned char>> base64_decode(std::string_view in) {
  if (in.empty() || in.size() % 4 != 0) return fail(ErrorKind::Invalid, "bad base64 length");
  // EVP_DecodeBlock counts padding as decoded zero bytes, so the padding is counted here and taken
  // off the end: 40 characters with one '=' decode to 30 bytes, of which 29 are kept.
  std::size_t pad = 0;
  if (in.back() == '=') ++pad;
  if (in.size() >= 2 && in[in.size() - 2] == '=') ++pad;
  std::vector<unsigned char> out(in.size() / 4 * 3);
  const int n =
      EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  if (n < 0 || static_cast<std::size_t>(n) < pad) return fail(ErrorKind::Invalid, "bad base64 text");
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

// One write() may take only part of the bytes, so the loop goes on from where it stopped, and
// repeats a call that a signal interrupted.
Status write_all(int fd, const unsigned char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return fail(errno_text(errno));
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return {};
}

// Reads the whole key file; more or fewer than 32 bytes is an error.
Result<SecretBox::Key> read_key(const std::string& path, int fd) {
  SecretBox::Key key{};
  // One byte larger than a key, so a longer file shows itself: it fills 33 bytes and fails the
  // size check instead of passing as its first 32.
  unsigned char buf[SecretBox::kKeySize + 1];
  std::size_t got = 0;
  while (got < sizeof buf) {
    const ssize_t r = ::read(fd, buf + got, sizeof buf - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      return fail("failed to read secret key file " + path + ": " + errno_text(errno));
    }
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  if (got != SecretBox::kKeySize) {
    OPENSSL_cleanse(buf, sizeof buf);
    return fail(ErrorKind::Invalid, "secret key file " + path + " must hold exactly 32 bytes");
  }
  std::memcpy(key.data(), buf, key.size());
  OPENSSL_cleanse(buf, sizeof buf);
  return key;
}

// Writes a new random key to a private temporary file beside `path` and
// links it into place; link() never replaces an existing file, so a key
// created meanwhile by another process wins and is read instead.
Result<bool> create_key_file(const std::string& path) {
  const fs::path target(path);
  std::error_code ec;
  if (target.has_parent_path()) {
    fs::create_directories(target.parent_path(), ec);
    if (ec) return fail("failed to create folder of secret key file " + path + ": " + ec.message());
  }
  SecretBox::Key key{};
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) {
    return fail("failed to create secret key: no random bytes");
  }
  // The temporary file shares the target's folder because link() cannot cross file systems.
  // mkstemp replaces the X's in `tmp` itself, so `tmp` then holds the real name to link and
  // unlink.
  std::string tmp = path + ".tmp-XXXXXX";
  const int fd = ::mkstemp(tmp.data());  // mode 0600
  if (fd < 0) return fail("failed to create secret key file " + path + ": " + errno_text(errno));
  ::fchmod(fd, S_IRUSR | S_IWUSR);
  Status written = write_all(fd, key.data(), key.size());
  OPENSSL_cleanse(key.data(), key.size());
  // The bytes must reach the disk before the name does, or a crash could leave `path` naming an
  // incomplete key.
  if (written && ::fsync(fd) != 0) written = fail(errno_text(errno));
  ::close(fd);
  if (!written) {
    ::unlink(tmp.c_str());
    return fail("failed to write secret key file " + path + ": " + written.error().message());
  }
  const int linked = ::link(tmp.c_str(), path.c_str());
  // Saved at once, since the unlink below may change errno.
  const int link_err = errno;
  ::unlink(tmp.c_str());
  // EEXIST is no failure: another process's key is in place, the result is false, and the caller
  // reads that file.
  if (linked != 0 && link_err != EEXIST) {
    return fail("failed to create secret key file " + path + ": " + errno_text(link_err));
  }
  // Syncs the folder so that the new name survives a crash too; a folder that cannot be opened is
  // passed over.
  if (target.has_parent_path()) {
    const int dir = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
      ::fsync(dir);
      ::close(dir);
    }
  }
  return linked == 0;
}

}  // namespace

// OPENSSL_cleanse is used because a plain memset before the object dies could be optimized away.
SecretBox::~SecretBox() { OPENSSL_cleanse(key_.data(), key_.size()); }

Result<std::unique_ptr<SecretBox>> SecretBox::from_key_file(const std::string& path) {
  if (path.empty()) return fail(ErrorKind::Invalid, "secret key file path is empty");
  // The first round may find no file and create one; the second reads it. Only ENOENT leads to
  // creation, so a key file that exists but cannot be opened is an error and is never replaced.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      auto key = read_key(path, fd);
      ::close(fd);
      if (!key) return tl::unexpected(key.error());
      auto box = std::make_unique<SecretBox>(*key);
      OPENSSL_cleanse(key->data(), key->size());
      return box;
    }
    if (errno != ENOENT) return fail("failed to open secret key file " + path + ": " + errno_text(errno));
    if (auto created = create_key_file(path); !created) return tl::unexpected(created.error());
  }
  return fail("failed to open secret key file " + path + ": it vanished after creation");
}

Result<std::string> SecretBox::seal(std::string_view plain) const {
  if (plain.empty()) return std::string();
  // A 5-byte text takes 12 + 5 + 16 = 33 bytes, which become 44 base64 characters, or 51 with the
  // prefix.
  std::vector<unsigned char> out(kNonceSize + plain.size() + kTagSize);
  unsigned char* nonce = out.data();
  unsigned char* body = out.data() + kNonceSize;
  unsigned char* tag = body + plain.size();
  if (RAND_bytes(nonce, static_cast<int>(kNonceSize)) != 1) return fail("failed to seal secret: no random bytes");
  CipherCtx c;
  int len = 0;
  // The order matters: cipher first, then the nonce length, then key and nonce together. The tag
  // exists only after EVP_EncryptFinal_ex.
  if (c.p == nullptr || EVP_EncryptInit_ex(c.p, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.p, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) != 1 ||
      EVP_EncryptInit_ex(c.p, nullptr, nullptr, key_.data(), nonce) != 1 ||
      EVP_EncryptUpdate(c.p, body, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(c.p, body + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.p, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), tag) != 1) {
    return fail("failed to seal secret");
  }
  std::string sealed(kPrefix);
  sealed += base64_encode(out);
  return sealed;
}

Result<std::string> SecretBox::unseal(std::string_view stored) const {
  if (!is_sealed(stored)) return std::string(stored);
  auto raw = base64_decode(stored.substr(kPrefix.size()));
  // At least 28 bytes are needed, or the unsigned subtraction below would wrap around; exactly 28
  // means an empty body.
  if (!raw || raw->size() < kNonceSize + kTagSize) {
    return fail(ErrorKind::Invalid, "sealed secret is damaged");
  }
  const std::size_t body_size = raw->size() - kNonceSize - kTagSize;
  unsigned char* nonce = raw->data();
  unsigned char* body = raw->data() + kNonceSize;
  unsigned char* tag = body + body_size;
  std::string plain(body_size, '\0');
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  CipherCtx c;
  int len = 0;
  // The stored tag must be set before EVP_DecryptFinal_ex, which checks it. Until that call
  // succeeds, the decrypted bytes are unverified and must not be returned.
  const bool ok = c.p != nullptr && EVP_DecryptInit_ex(c.p, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
                  EVP_CIPHER_CTX_ctrl(c.p, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) == 1 &&
                  EVP_DecryptInit_ex(c.p, nullptr, nullptr, key_.data(), nonce) == 1 &&
                  EVP_DecryptUpdate(c.p, out, &len, body, static_cast<int>(body_size)) == 1 &&
                  EVP_CIPHER_CTX_ctrl(c.p, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag) == 1 &&
                  EVP_DecryptFinal_ex(c.p, out + len, &len) == 1;
  if (!ok) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return fail(ErrorKind::Invalid, "sealed secret does not open: another key, or a damaged value");
  }
  return plain;
}

}  // namespace orbana::repo
