// multipart/form-data with a fixed boundary. Any body: a failure is Invalid
// with a "multipart: " text; a success stays within the limits, every value
// and file is a piece of the body, and no file name keeps a folder part.
// A form built from the input and written out reads back the same.

#include <deque>

#include "fuzz_support.h"
#include "http/multipart.h"

using orbana::fuzz::Input;
using namespace orbana::http;

namespace {

constexpr std::string_view kType = "multipart/form-data; boundary=XyZ";

void check_any(std::string_view body) {
  MultipartLimits limits;
  limits.max_parts = 8;
  limits.max_total_size = 2048;
  auto form = parse_multipart(kType, body, limits);
  if (!form) {
    FUZZ_CHECK(form.error().kind() == orbana::ErrorKind::Invalid);
    FUZZ_CHECK(form.error().message().starts_with("multipart: "));
    return;
  }
  FUZZ_CHECK(form->fields.size() + form->files.size() <= limits.max_parts);
  std::size_t total = 0;
  for (const auto& [name, value] : form->fields) {
    total += value.size();
    FUZZ_CHECK(body.find(value) != std::string_view::npos);
  }
  for (const auto& f : form->files) {
    total += f.data.size();
    FUZZ_CHECK(body.find(f.data) != std::string_view::npos);
    FUZZ_CHECK(f.filename.find('/') == std::string::npos && f.filename.find('\\') == std::string::npos);
  }
  FUZZ_CHECK(total <= limits.max_total_size);
}

// Short names from the alphabet, so that no quoting is needed.
std::string name_from(Input& in) {
  std::string name = "f";
  for (int n = in.byte() % 6; n > 0; --n) name += static_cast<char>('a' + in.byte() % 26);
  return name;
}

void check_round_trip(Input& in) {
  MultipartForm want;
  // The expected form's values are views, as the parsed form's are: this
  // holds what they point into.
  std::deque<std::string> contents;
  std::string body = "preamble\r\n";
  for (int parts = 1 + in.byte() % 4; parts > 0; --parts) {
    const bool is_file = in.byte() & 1;
    const std::string field = name_from(in);
    std::string& content = contents.emplace_back();
    for (std::size_t n = in.byte() % 64; n > 0; --n) content += static_cast<char>(in.byte());
    // Content holding the delimiter would end the part early: not a form
    // anyone can send.
    if (content.find("\r\n--XyZ") != std::string::npos || content.starts_with("--XyZ")) return;
    body += "--XyZ\r\nContent-Disposition: form-data; name=\"" + field + "\"";
    if (is_file) {
      const std::string filename = name_from(in) + ".bin";
      body += "; filename=\"dir/" + filename + "\"\r\nContent-Type: application/octet-stream";
      want.files.push_back({field, filename, "application/octet-stream", content});
    } else {
      want.fields.emplace_back(field, content);
    }
    body += "\r\n\r\n" + content + "\r\n";
  }
  body += "--XyZ--\r\n";
  auto got = parse_multipart(kType, body);
  FUZZ_CHECK(got.has_value());
  FUZZ_CHECK(got->fields == want.fields);
  FUZZ_CHECK(got->files.size() == want.files.size());
  for (std::size_t i = 0; i < want.files.size(); ++i) {
    FUZZ_CHECK(got->files[i].field == want.files[i].field);
    FUZZ_CHECK(got->files[i].filename == want.files[i].filename);
    FUZZ_CHECK(got->files[i].content_type == want.files[i].content_type);
    FUZZ_CHECK(got->files[i].data == want.files[i].data);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(orbana::fuzz::as_text(data, size));
  if (in.byte() % 4 == 0) {
    check_round_trip(in);
  } else {
    check_any(in.rest());
  }
  return 0;
}
