/*
 * Runs one libcurl transfer and gathers status, body and error in a single result that both
 * callbacks fill while the transfer runs. The header callback follows the status line and decides
 * when an answer counts as received; the body callback appends whatever arrives. A transfer that
 * breaks off in the body therefore leaves `answered` true together with an error and the part
 * already read.
 */
#include "services/http_get.h"

#include <curl/curl.h>

#include <cstdlib>
#include <string>
#include <string_view>

namespace orbana::installer {

namespace {

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* r = static_cast<HttpGetResult*>(user);
  const std::string_view line(data, size * n);
  // The blank line ends a header block; an interim 1xx block is followed by
  // the real one.
  if ((line == "\r\n" || line == "\n") && r->status >= 200) r->answered = true;
  if (line.substr(0, 5) == "HTTP/") {
    const auto sp = line.find(' ');
    // "HTTP/1.1 200 OK" has its first space at 8, so the three characters from 9 give 200; without
    // a space the status is 0.
    r->status = sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
    r->answered = false;
  }
  return size * n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  static_cast<HttpGetResult*>(user)->body.append(data, size * n);
  return size * n;
}

}  // namespace

HttpGetResult http_get(const std::string& url, std::chrono::milliseconds timeout) {
  HttpGetResult r;
  CURL* easy = curl_easy_init();
  if (!easy) {
    r.error = "cannot create an HTTP client";
    return r;
  }
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  // Keeps proxy settings from the environment out of the request.
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &r);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &r);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  const CURLcode rc = curl_easy_perform(easy);
  if (rc != CURLE_OK) r.error = "GET " + url + ": " + (errbuf[0] ? std::string(errbuf) : curl_easy_strerror(rc));
  curl_easy_cleanup(easy);
  return r;
}

}  // namespace orbana::installer
