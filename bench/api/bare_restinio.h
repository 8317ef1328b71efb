#pragma once
// The floor under every HTTP figure of bench_api: RESTinio with the options
// the real transport gives it (two I/O threads on one io_context, the same
// request limits and time limits, one request read ahead), answering fixed
// bytes from its request handler on the I/O thread, with no worker pool,
// router, middleware or request log in between. The RESTinio and Asio
// headers stay in the .cpp.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace orbana::bench {

struct FixedAnswer {
  std::string path;  // matched exactly against the request target
  std::vector<std::pair<std::string, std::string>> headers;  // sent as given, then Date and Content-Length
  std::string body;
};

class BareRestinio {
 public:
  // Listens on an ephemeral loopback port; exits the program when it cannot.
  // Any other target is answered 404.
  explicit BareRestinio(std::vector<FixedAnswer> answers);
  ~BareRestinio();  // stops the I/O threads
  BareRestinio(const BareRestinio&) = delete;
  BareRestinio& operator=(const BareRestinio&) = delete;

  std::string base() const;  // "http://127.0.0.1:<port>"

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orbana::bench
