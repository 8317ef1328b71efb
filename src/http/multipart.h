#pragma once
// multipart/form-data bodies, as upload routes receive them.
//
// A parsed form is views into the body it was parsed from: the contents of
// its parts are never copied, so an upload costs what its body costs. Keep
// the body alive, and unchanged, while the form is in use.
//
//   auto form = parse_multipart(ctx.request());      // views into its body
//   if (const MultipartFile* f = form ? form->file("file") : nullptr) use(f->data);

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "http/message.h"

namespace orbana::http {

struct MultipartFile {
  std::string field;         // the form field name
  std::string filename;      // as sent, without any folder part
  std::string content_type;  // the part's Content-Type, "" when absent
  std::string_view data;     // the part's content, inside the body
};

struct MultipartForm {
  // Plain values in order, their contents inside the body.
  std::vector<std::pair<std::string, std::string_view>> fields;
  std::vector<MultipartFile> files;

  // The first value / file of a field; nullptr or nullopt when absent.
  std::optional<std::string_view> value(std::string_view field) const;
  const MultipartFile* file(std::string_view field) const;
};

struct MultipartLimits {
  std::size_t max_parts = 1000;
  // The sum of all part contents, files and values together.
  std::size_t max_total_size = 64u << 20;
};

// Parses a body whose Content-Type is multipart/form-data. A part with a
// file name (filename or filename*) is a file; any other part is a value.
// Failures are Invalid: "request Content-Type isn't multipart/form-data",
// "multipart: ..." for a malformed body, "multipart: message too large"
// beyond the limits.
Result<MultipartForm> parse_multipart(std::string_view content_type, std::string_view body,
                                      const MultipartLimits& limits = {});

// The same, for a request: views into `req.body`.
Result<MultipartForm> parse_multipart(const Request& req, const MultipartLimits& limits = {});
// A temporary body would be gone before its form is read.
Result<MultipartForm> parse_multipart(std::string_view, std::string&&, const MultipartLimits& = {}) = delete;

}  // namespace orbana::http
