#include <utility>  // before Asio on g++ 12

#include "http/ws_session.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

namespace orbana::http::detail {

namespace {

bool valid_key(std::string_view key) {
  // Base64 of 16 bytes: 22 characters and "==".
  if (key.size() != 24 || key.substr(22) != "==") return false;
  for (char c : key.substr(0, 22)) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    if (!ok) return false;
  }
  return true;
}

tl::unexpected<Error> refuse(Response& resp, int status, const std::string& text) {
  resp.set_text(status, text);
  return fail(ErrorKind::Invalid, text);
}

}  // namespace

Result<std::string> check_handshake(const Request& req, Response& resp) {
  constexpr const char* kNotWs = "websocket: the client is not using the websocket protocol: ";
  if (!lists_token(req.headers.get("Connection"), "upgrade")) {
    return refuse(resp, 400, std::string(kNotWs) + "'upgrade' token not found in 'Connection' header");
  }
  if (!lists_token(req.headers.get("Upgrade"), "websocket")) {
    return refuse(resp, 400, std::string(kNotWs) + "'websocket' token not found in 'Upgrade' header");
  }
  if (req.method != "GET") {
    return refuse(resp, 405, std::string(kNotWs) + "request method is not GET");
  }
  if (!lists_token(req.headers.get("Sec-WebSocket-Version"), "13")) {
    resp.headers.set("Sec-WebSocket-Version", "13");
    return refuse(resp, 426, "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header");
  }
  const std::string key = req.headers.get("Sec-WebSocket-Key");
  if (!valid_key(key)) {
    return refuse(resp, 400,
                  "websocket: not a websocket handshake: 'Sec-WebSocket-Key' header must be Base64 encoded value of "
                  "16-byte in length");
  }
  const std::string input = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  unsigned char encoded[32];
  const int n = EVP_EncodeBlock(encoded, digest, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(n));
}

}  // namespace orbana::http::detail
