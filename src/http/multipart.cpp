/*
 * Splits a multipart/form-data body into named values and files that stay views into that body.
 * The boundary comes from the Content-Type; one forward pass over the body then takes delimiter
 * line, part headers and content in turn. parse_media_type serves both the request's Content-Type
 * and a part's Content-Disposition, since both have the same shape. A broken body or an exceeded
 * limit fails the whole parse, whereas a part without a usable form-data name is passed over.
 */
#include "http/multipart.h"

#include "base/ascii.h"

namespace orbana::http {

namespace {

struct MediaType {
  std::string type;  // lower case
  std::vector<std::pair<std::string, std::string>> params;  // keys lower case

  // Ask for keys in lower case, as parsing stores them. A repeated key yields its first value, and
  // the pointer is good only while this MediaType lives unchanged.
  const std::string* param(std::string_view key) const {
    for (const auto& [k, v] : params) {
      if (k == key) return &v;
    }
    return nullptr;
  }
};

// `type; key=value; key="quoted \" value"`.
std::optional<MediaType> parse_media_type(std::string_view text) {
  MediaType mt;
  std::size_t semi = text.find(';');
  mt.type = ascii_lower(trim_ows(text.substr(0, semi)));
  if (mt.type.empty()) return std::nullopt;
  std::string_view rest = semi == std::string_view::npos ? std::string_view() : text.substr(semi + 1);
  while (true) {
    rest = trim_ows(rest);
    if (rest.empty()) break;
    std::size_t eq = rest.find('=');
    // A parameter without "=" makes the whole text invalid instead of being skipped.
    if (eq == std::string_view::npos) return std::nullopt;
    std::string key = ascii_lower(trim_ows(rest.substr(0, eq)));
    rest = trim_ows(rest.substr(eq + 1));
    std::string value;
    if (!rest.empty() && rest.front() == '"') {
      std::size_t i = 1;
      bool closed = false;
      for (; i < rest.size(); ++i) {
        // A backslash takes the next character literally, so \" doesn't end the value. A backslash
        // that is the last character is kept as it is, and the value then fails as unclosed.
        if (rest[i] == '\\' && i + 1 < rest.size()) {
          value.push_back(rest[++i]);
        } else if (rest[i] == '"') {
          closed = true;
          ++i;
          break;
        } else {
          value.push_back(rest[i]);
        }
      }
      if (!closed) return std::nullopt;
      rest.remove_prefix(i);
      rest = trim_ows(rest);
      if (!rest.empty() && rest.front() != ';') return std::nullopt;
    } else {
      std::size_t end = rest.find(';');
      value = std::string(trim_ows(rest.substr(0, end)));
      // The ";" stays in rest, as it does after a quoted value, so that one step at the end of the
      // loop drops it for both.
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    }
    if (key.empty()) return std::nullopt;
    mt.params.emplace_back(std::move(key), std::move(value));
    if (!rest.empty() && rest.front() == ';') rest.remove_prefix(1);
  }
  return mt;
}

// RFC 5987 `UTF-8''%e4%b8%ad.zip`.
std::optional<std::string> decode_ext_value(std::string_view v) {
  std::size_t q1 = v.find('\'');
  if (q1 == std::string_view::npos) return std::nullopt;
  std::size_t q2 = v.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return std::nullopt;
  std::string charset = ascii_lower(v.substr(0, q1));
  // ASCII is a subset of UTF-8, so neither charset needs a conversion after percent_decode.
  if (charset != "utf-8" && charset != "us-ascii") return std::nullopt;
  return percent_decode(v.substr(q2 + 1));
}

std::string base_name(std::string_view name) {
  std::size_t sep = name.find_last_of("/\\");
  return std::string(sep == std::string_view::npos ? name : name.substr(sep + 1));
}

tl::unexpected<Error> malformed(std::string_view what) {
  return fail(ErrorKind::Invalid, "multipart: " + std::string(what));
}

}  // namespace

std::optional<std::string_view> MultipartForm::value(std::string_view field) const {
  for (const auto& [k, v] : fields) {
    if (k == field) return v;
  }
  return std::nullopt;
}

// The pointer goes into the files vector, so it dies with the form or when files reallocates.
const MultipartFile* MultipartForm::file(std::string_view field) const {
  for (const auto& f : files) {
    if (f.field == field) return &f;
  }
  return nullptr;
}

Result<MultipartForm> parse_multipart(const Request& req, const MultipartLimits& limits) {
  return parse_multipart(req.headers.get("Content-Type"), req.body.view(), limits);
}

Result<MultipartForm> parse_multipart(std::string_view content_type, std::string_view body,
                                      const MultipartLimits& limits) {
  auto mt = parse_media_type(content_type);
  if (!mt || mt->type != "multipart/form-data") {
    return fail(ErrorKind::Invalid, "request Content-Type isn't multipart/form-data");
  }
  const std::string* boundary = mt->param("boundary");
  // An empty boundary would leave a bare "--" as the delimiter, which ordinary content may well
  // hold.
  if (!boundary || boundary->empty() || boundary->size() > 70) {
    return fail(ErrorKind::Invalid, "no multipart boundary param in Content-Type");
  }
  const std::string delimiter = "--" + *boundary;
  // The line break before a delimiter belongs to the delimiter, not to the content:
  // "half\r\n--XyZ" holds just the four bytes "half".
  const std::string next_delimiter = "\r\n" + delimiter;

  // The first delimiter opens the body; anything before it is preamble.
  std::size_t pos;
  if (body.substr(0, delimiter.size()) == delimiter) {
    pos = delimiter.size();
  } else {
    pos = body.find(next_delimiter);
    if (pos == std::string_view::npos) return malformed("NextPart: EOF");
    pos += next_delimiter.size();
  }

  MultipartForm form;
  std::size_t parts = 0;
  std::size_t total = 0;
  // Here pos is just past a delimiter and at most body.size(), so substr can't throw. Each pass
  // moves pos beyond the next delimiter before it can reach a continue.
  while (true) {
    // After a delimiter: "--" closes the body, else the line ends.
    if (body.substr(pos, 2) == "--") return form;
    while (pos < body.size() && (body[pos] == ' ' || body[pos] == '\t')) ++pos;
    if (body.substr(pos, 2) == "\r\n") {
      pos += 2;
    } else if (body.substr(pos, 1) == "\n") {
      pos += 1;
    } else {
      return malformed("NextPart: malformed delimiter line");
    }
    if (++parts > limits.max_parts) return malformed("message too large");

    // Part headers up to the empty line.
    Headers headers;
    while (true) {
      std::size_t eol = body.find('\n', pos);
      if (eol == std::string_view::npos) return malformed("NextPart: unexpected EOF in part headers");
      std::string_view line = body.substr(pos, eol - pos);
      pos = eol + 1;
      // A header line may end in "\r\n" or a bare "\n". The "\r" must go first, or the empty line
      // that ends the headers wouldn't look empty.
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.empty()) break;
      std::size_t colon = line.find(':');
      if (colon == std::string_view::npos) return malformed("NextPart: malformed part header");
      headers.add(std::string(trim_ows(line.substr(0, colon))), std::string(trim_ows(line.substr(colon + 1))));
    }

    std::size_t end = body.find(next_delimiter, pos);
    if (end == std::string_view::npos) return malformed("NextPart: unexpected EOF");
    std::string_view content = body.substr(pos, end - pos);
    pos = end + next_delimiter.size();
    // Counted before the disposition is looked at, so skipped parts use up the limit too. Contents
    // don't overlap, so the sum stays within body.size() and can't wrap.
    total += content.size();
    if (total > limits.max_total_size) return malformed("message too large");

    auto disposition = parse_media_type(headers.get("Content-Disposition"));
    if (!disposition || disposition->type != "form-data") continue;
    const std::string* name = disposition->param("name");
    if (!name || name->empty()) continue;

    std::string filename;
    if (const std::string* ext = disposition->param("filename*")) {
      // A filename* that doesn't decode leaves filename empty, and the plain filename is tried
      // next.
      if (auto decoded = decode_ext_value(*ext)) filename = std::move(*decoded);
    }
    if (filename.empty()) {
      if (const std::string* plain = disposition->param("filename")) filename = *plain;
    }
    if (filename.empty()) {
      form.fields.emplace_back(*name, content);
    } else {
      // Folders are cut off after decoding, so a separator that was percent-encoded in filename*
      // is caught as well.
      form.files.push_back(
          MultipartFile{*name, base_name(filename), headers.get("Content-Type"), content});
    }
  }
}

}  // namespace orbana::http
