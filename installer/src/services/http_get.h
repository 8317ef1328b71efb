#pragma once
// One plain HTTP GET to the local server, telling apart "no answer" (no
// status line and headers within the time-out) from a failure while the
// body arrives, which the launcher treats differently.

#include <chrono>
#include <optional>
#include <string>

namespace orbana::installer {

struct HttpGetResult {
  bool answered = false;  // the status line and headers arrived
  int status = 0;
  std::string body;
  std::optional<std::string> error;  // the client's description of a failure
};

// `timeout` covers the whole request, body included.
HttpGetResult http_get(const std::string& url, std::chrono::milliseconds timeout);

}  // namespace orbana::installer
