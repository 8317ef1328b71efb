/*
 * Answers HTTP requests with files from disk, covering path containment, preconditions, byte
 * ranges, precompressed copies and caching headers. serve_file takes a path its caller has already
 * chosen, while serve_from_dir and serve_contained first pass a relative text through
 * contained_path. All three open with open_regular, which yields a descriptor together with the
 * stat data of that same descriptor, and all end in serve_content. The descriptor changes hands
 * along the way: whoever holds it either closes it or passes it on, until serve_content moves it
 * into resp.file. ProtectedFiles is consulted by serve_contained alone, after the open, so it
 * judges the file that would really be sent.
 */
#include "http/static_files.h"

#include "base/ascii.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

namespace orbana::http {

namespace fs = std::filesystem;

namespace {

using TimePoint = std::chrono::system_clock::time_point;


// Compares whole path components, not characters: with root /srv/www, the path /srv/www2/a is
// outside, although its text starts the same. Both paths must already be canonical, since a ".."
// or a link in p would be taken at face value. The root itself counts as inside.
bool inside(const fs::path& p, const fs::path& root) {
  auto [r, q] = std::mismatch(root.begin(), root.end(), p.begin(), p.end());
  return r == root.end();
}

// Components of a relative text, split at either separator.
std::vector<std::string_view> components(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  // Runs one step past the last character so that the final component is pushed too. Empty
  // components are kept: "a//b" gives "a", "" and "b", and an empty text gives one empty
  // component. The views point into text and must not outlive it.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '/' || text[i] == '\\') {
      out.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

// Looks for ".." as a whole component, so "a/../b" is caught while a name such as "a..b" passes.
bool has_dot_dot(std::string_view path) {
  for (auto c : components(path)) {
    if (c == "..") return true;
  }
  return false;
}

// A small look at the first bytes for files whose extension says nothing.
std::string sniff(int fd) {
  char buf[512];
  // pread takes its own offset and leaves the descriptor's file position alone, so looking at the
  // bytes does not disturb sending them later. An empty file or a failed read counts as text.
  ssize_t n = ::pread(fd, buf, sizeof buf, 0);
  if (n <= 0) return "text/plain; charset=utf-8";
  for (ssize_t i = 0; i < n; ++i) {
    auto c = static_cast<unsigned char>(buf[i]);
    // One control byte that plain text does not use makes the file binary. Tab, line feed,
    // carriage return, form feed and escape are let through, and bytes from 0x80 up pass as well,
    // so UTF-8 text stays text.
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != 0x1b) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

// A span within the file. One that parse_range hands out lies wholly inside the file and holds at
// least one byte, which serve_content relies on when it computes the last position.
struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t length = 0;
};

// Invalid means the header could not be parsed; NoOverlap means it could, but selects no byte of
// this file. The two get different 416 answers.
enum class RangeResult { None, One, Many, Invalid, NoOverlap };

// Accepts digits only, without sign or spaces. The limit of 19 digits makes an overflow check
// needless: the largest such number, 9999999999999999999, still fits in 64 bits.
bool parse_u64(std::string_view s, std::uint64_t& out) {
  if (s.empty() || s.size() > 19) return false;
  out = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return true;
}

// Parses a Range header against a file of size bytes and sets out only for One. With size 1000,
// "bytes=-200" gives start 800 and length 200, and "bytes=900-2000" is cut to start 900 and length
// 100. Ranges wholly past the end are dropped before counting, so "bytes=0-99,5000-" is still One.
// A single malformed item makes the whole header Invalid.
RangeResult parse_range(std::string_view header, std::uint64_t size, ByteRange& out) {
  constexpr std::string_view kPrefix = "bytes=";
  if (header.substr(0, kPrefix.size()) != kPrefix) return RangeResult::Invalid;
  std::string_view rest = header.substr(kPrefix.size());
  std::vector<ByteRange> ranges;
  bool overlap = false;
  while (true) {
    std::size_t comma = rest.find(',');
    std::string_view item = trim_ows(rest.substr(0, comma));
    if (!item.empty()) {
      std::size_t dash = item.find('-');
      if (dash == std::string_view::npos) return RangeResult::Invalid;
      std::string_view a = trim_ows(item.substr(0, dash));
      std::string_view b = trim_ows(item.substr(dash + 1));
      ByteRange r;
      if (a.empty()) {
        // "-N": the last N bytes.
        std::uint64_t n = 0;
        if (!parse_u64(b, n)) return RangeResult::Invalid;
        // A suffix longer than the file means the whole file; without the cap, size - n would wrap
        // around.
        if (n > size) n = size;
        r.start = size - n;
        r.length = n;
        if (n > 0) {
          ranges.push_back(r);
          overlap = true;
        }
      } else {
        std::uint64_t first = 0;
        if (!parse_u64(a, first)) return RangeResult::Invalid;
        std::uint64_t last = 0;
        if (b.empty()) {
          // The test for size 0 keeps size - 1 from wrapping. An empty file then fails first <
          // size below, so any start position ends as NoOverlap.
          last = size == 0 ? 0 : size - 1;
        } else if (!parse_u64(b, last) || last < first) {
          return RangeResult::Invalid;
        }
        if (first < size) {
          if (last >= size) last = size - 1;
          r.start = first;
          r.length = last - first + 1;
          ranges.push_back(r);
          overlap = true;
        }
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  // overlap is set exactly where a range is pushed, so past this line ranges has an element and
  // front() is valid.
  if (!overlap) return RangeResult::NoOverlap;
  if (ranges.size() > 1) return RangeResult::Many;
  out = ranges.front();
  return RangeResult::One;
}

// nosniff tells browsers to keep to the declared type, so an error text is not interpreted as
// something else.
void write_error_text(Response& resp, int status, std::string_view text) {
  resp.set_text(status, text);
  resp.headers.set("X-Content-Type-Options", "nosniff");
}

// A 304 carries no body, so a Content-Type would describe nothing.
void not_modified(Response& resp) {
  resp.set_empty(304);
  resp.headers.remove("Content-Type");
}

// What goes with the bytes: the coding they are in (empty for none) and the
// caching to announce.
struct Representation {
  std::string_view coding;
  ServeOptions::Caching caching = ServeOptions::Caching::kUnsaid;
  bool varies = false;  // the answer depends on Accept-Encoding
};

void set_cache_headers(Response& resp, const Representation& rep) {
  switch (rep.caching) {
    // Leaves Cache-Control alone, so a value set earlier by the caller stays in force.
    case ServeOptions::Caching::kUnsaid: break;
    case ServeOptions::Caching::kNoCache: resp.headers.set("Cache-Control", "no-cache"); break;
    case ServeOptions::Caching::kImmutable:
      resp.headers.set("Cache-Control", "public, max-age=31536000, immutable");
      break;
  }
  if (rep.varies) resp.headers.set("Vary", "Accept-Encoding");
}

// Answers with an open regular file; takes the descriptor. `name` gives the
// content type: the file's own name, also for a compressed copy.
void serve_content(const Request& req, Response& resp, int fd, const struct stat& st, std::string_view name,
                   const Representation& rep = {}) {
  // owned holds the descriptor from here on. None of the early returns below closes it, and
  // release() at the end passes it to resp.file.
  FileBody owned(fd, 0, static_cast<std::uint64_t>(st.st_size));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // The fraction of a second is dropped because HTTP dates carry whole seconds. A file changed at
  // 12:00:00.7 is announced as 12:00:00; with the fraction kept, it would look newer than the date
  // a client sends back and never give a 304.
  const TimePoint mtime = std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec);
  const bool get_or_head = req.method == "GET" || req.method == "HEAD";

  // Preconditions. No ETag is sent, so If-None-Match can only match "*".
  if (const std::string* ius = req.headers.find("If-Unmodified-Since"); ius && !req.headers.has("If-Match")) {
    if (auto t = parse_http_date(*ius); t && mtime > *t) {
      resp.set_empty(412);
      return;
    }
  }
  // The mere presence of If-None-Match switches If-Modified-Since off, even when its value is an
  // entity tag that cannot match. In that case the request goes on to a normal answer.
  if (const std::string* inm = req.headers.find("If-None-Match")) {
    if (trim_ows(*inm) == "*") {
      if (get_or_head) {
        not_modified(resp);
      } else {
        resp.set_empty(412);
      }
      return;
    }
  } else if (const std::string* ims = req.headers.find("If-Modified-Since"); ims && get_or_head) {
    if (auto t = parse_http_date(*ims); t && mtime <= *t) {
      resp.headers.set("Last-Modified", format_http_date(mtime));
      set_cache_headers(resp, rep);
      not_modified(resp);
      return;
    }
  }

  std::string type(content_type_for(name));
  // The content is looked at only when the extension is unknown, so a known extension wins over
  // what the bytes look like.
  if (type.empty()) type = sniff(fd);
  resp.status = 200;
  resp.body.clear();
  resp.headers.set("Content-Type", std::move(type));
  resp.headers.set("Accept-Ranges", "bytes");
  resp.headers.set("Last-Modified", format_http_date(mtime));
  if (!rep.coding.empty()) resp.headers.set("Content-Encoding", std::string(rep.coding));
  set_cache_headers(resp, rep);

  std::uint64_t offset = 0;
  std::uint64_t length = size;
  const std::string* range = req.headers.find("Range");
  if (range && get_or_head) {
    bool use_range = true;
    // If-Range asks for the part only if the file has not changed since the given date. A newer
    // file, or a value that does not parse as a date, turns the range off and the whole file goes
    // out with 200, so a client does not join parts of two versions.
    if (const std::string* if_range = req.headers.find("If-Range")) {
      auto t = parse_http_date(*if_range);
      use_range = t && mtime <= *t;  // an entity tag never matches: we send none
    }
    if (use_range) {
      ByteRange r;
      switch (parse_range(*range, size, r)) {
        case RangeResult::One:
          offset = r.start;
          length = r.length;
          resp.status = 206;
          // Content-Range names the last byte inclusively, hence the - 1: offset 800 and length
          // 200 of 1000 bytes give "bytes 800-999/1000".
          resp.headers.set("Content-Range", "bytes " + std::to_string(offset) + "-" +
                                                std::to_string(offset + length - 1) + "/" + std::to_string(size));
          break;
        case RangeResult::Invalid:
          write_error_text(resp, 416, "invalid range");
          return;
        case RangeResult::NoOverlap:
          resp.headers.set("Content-Range", "bytes */" + std::to_string(size));
          write_error_text(resp, 416, "invalid range: failed to overlap");
          return;
        // Several ranges would need a multipart answer. Offset, length and status are left as they
        // were, so the client gets the whole file with 200.
        case RangeResult::Many:
        case RangeResult::None:
          break;
      }
    }
  }
  resp.file.emplace(owned.release(), offset, length);
}

// With fd at -1, error tells a failed system call from a path that is something other than a
// regular file. When fd is open, st comes from fstat on it, so size, times and inode belong to the
// opened file even if the path has since been replaced.
struct OpenedFile {
  int fd = -1;    // the caller's to close when >= 0
  int error = 0;  // errno of a failed stat or open; 0 for a path that is no regular file
  struct stat st {};
};

// Opens a regular file for reading, without ever waiting: the path is
// looked at first, so a FIFO or a device is not opened at all (opening one
// may block, or have effects of its own, as /dev/ptmx allocates a
// terminal); O_NONBLOCK keeps one swapped in meanwhile from blocking the
// open, and the descriptor is checked again before anything is read.
OpenedFile open_regular(const fs::path& path, int flags) {
  OpenedFile f;
  if (::stat(path.c_str(), &f.st) != 0) {
    f.error = errno;
    return f;
  }
  if (!S_ISREG(f.st.st_mode)) return f;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | flags);
  if (fd < 0) {
    f.error = errno;
    return f;
  }
  if (::fstat(fd, &f.st) != 0 || !S_ISREG(f.st.st_mode)) {
    ::close(fd);
    return f;
  }
  f.fd = fd;
  return f;
}

// Serves `file` (open as `f`), or the compressed copy beside it the request
// takes. Takes f's descriptor.
void serve_with_options(const Request& req, Response& resp, const fs::path& file, OpenedFile f,
                        const ServeOptions& options) {
  // varies follows the option, not the outcome: an uncompressed answer also depends on
  // Accept-Encoding, and a shared cache has to know that.
  Representation rep{.coding = {}, .caching = options.caching, .varies = options.precompressed};
  // The name is taken from the original file, so app.js.br is still announced as JavaScript, with
  // the compression told in Content-Encoding.
  const std::string name = file.filename().string();
  if (options.precompressed) {
    const std::string* accept = req.headers.find("Accept-Encoding");
    // Codings come in the client's order of preference, and the first one with a usable copy wins.
    // A copy that is absent, stale or not a regular file just moves on to the next, and in the end
    // to the plain file.
    for (std::string_view coding : accepted_codings(accept ? std::string_view(*accept) : std::string_view())) {
      const std::string suffix = coding == "br" ? ".br" : ".gz";
      OpenedFile copy = open_regular(fs::path(file.string() + suffix), O_NOFOLLOW);
      if (copy.fd < 0) continue;
      // A copy older than its file was left by an earlier build.
      if (copy.st.st_mtim.tv_sec < f.st.st_mtim.tv_sec ||
          (copy.st.st_mtim.tv_sec == f.st.st_mtim.tv_sec && copy.st.st_mtim.tv_nsec < f.st.st_mtim.tv_nsec)) {
        ::close(copy.fd);
        continue;
      }
      ::close(f.fd);
      // The original's descriptor is closed by now, and the copy's size and modification time are
      // used from here on. Ranges and Last-Modified therefore refer to the compressed bytes.
      rep.coding = coding;
      serve_content(req, resp, copy.fd, copy.st, name, rep);
      return;
    }
  }
  serve_content(req, resp, f.fd, f.st, name, rep);
}

// Maps an open/stat failure the way file servers usually do.
void write_open_error(Response& resp, int err) {
  // ELOOP belongs here because opening with O_NOFOLLOW reports a link that way, and it should look
  // like an absent file.
  if (err == ENOENT || err == ENOTDIR || err == ELOOP) {
    write_error_text(resp, 404, "404 page not found");
  } else if (err == EACCES || err == EPERM) {
    write_error_text(resp, 403, "403 Forbidden");
  } else {
    write_error_text(resp, 500, "500 Internal Server Error");
  }
}

}  // namespace

// Turns an untrusted relative text into an absolute path under root, or fails with Invalid when it
// would leave it and NotFound when root cannot be resolved. Empty and "." components are skipped,
// so "/a//./b" means a/b below the root. The path need not exist.
Result<fs::path> contained_path(const fs::path& root, std::string_view relative) {
  if (relative.find('\0') != std::string_view::npos) return fail(ErrorKind::Invalid, "invalid path: NUL byte");
  std::vector<std::string_view> parts;
  for (auto c : components(relative)) {
    if (c.empty() || c == ".") continue;
    if (c == "..") return fail(ErrorKind::Invalid, "invalid path: \"..\" is not allowed");
    parts.push_back(c);
  }

  std::error_code ec;
  // The root is resolved first because link targets are compared in canonical form; a root reached
  // through a link would otherwise never contain its own files.
  const fs::path real_root = fs::canonical(root, ec);
  if (ec) return fail(ErrorKind::NotFound, "root folder not found: " + root.string());

  fs::path cur = real_root;
  std::size_t i = 0;
  for (; i < parts.size(); ++i) {
    // Walks one component at a time, since a link may sit anywhere in the path. Each link is
    // replaced by its canonical target before the next component is added, so later components are
    // looked up where the link really leads. A link that stays inside the root is allowed; one
    // that dangles is refused along with those that lead out.
    fs::path next = cur / fs::path(std::string(parts[i]));
    const fs::file_status st = fs::symlink_status(next, ec);
    if (ec || !fs::exists(st)) break;  // the rest does not exist yet, so holds no links
    if (fs::is_symlink(st)) {
      fs::path target = fs::canonical(next, ec);
      if (ec || !inside(target, real_root)) return fail(ErrorKind::Invalid, "invalid path: leaves the root folder");
      cur = std::move(target);
    } else {
      cur = std::move(next);
    }
  }
  // Appends what the walk did not reach. After a full walk i equals parts.size() and nothing is
  // added.
  for (; i < parts.size(); ++i) cur /= fs::path(std::string(parts[i]));
  return cur;
}

// Serves a file the caller has picked; the checks on ".." look at the request path, not at file.
// Links are followed here, unlike in the functions that take a relative text.
void serve_file(const Request& req, Response& resp, const fs::path& file, const ServeOptions& options) {
  // Decoding first makes "%2e%2e" count as "..". A path that cannot be decoded is checked as it
  // stands.
  const std::string decoded = percent_decode(req.path).value_or(req.path);
  if (has_dot_dot(decoded)) {
    write_error_text(resp, 400, "invalid URL path");
    return;
  }
  constexpr std::string_view kIndex = "/index.html";
  if (decoded.size() >= kIndex.size() && decoded.compare(decoded.size() - kIndex.size(), kIndex.size(), kIndex) == 0) {
    // Gives a folder's index one address: /docs/index.html?x=1 is sent to "./?x=1", which the
    // client resolves to /docs/?x=1. The location is relative, so it holds under any prefix the
    // server is mounted at.
    std::string location = "./";
    if (!req.raw_query.empty()) location += "?" + req.raw_query;
    resp.redirect(301, std::move(location));
    return;
  }
  const OpenedFile f = open_regular(file, 0);
  if (f.fd < 0) {
    if (f.error != 0) {
      write_open_error(resp, f.error);
    } else {
      write_error_text(resp, 404, "404 page not found");
    }
    return;
  }
  serve_with_options(req, resp, file, f, options);
}

void ProtectedFiles::add(std::string file) { paths_.push_back(std::move(file)); }

// Covers the side files SQLite keeps next to a database, which can hold its data too. They come
// and go while it is in use, but covers() looks the paths up anew on each call, so one that does
// not exist yet is covered once it appears.
void ProtectedFiles::add_sqlite_database(const std::string& file) {
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) paths_.push_back(file + suffix);
}

void ProtectedFiles::add_file_system(std::string dir) { file_systems_.push_back(std::move(dir)); }

void ProtectedFiles::add_check(Check check) { checks_.push_back(std::move(check)); }

// Compares device and inode instead of names, so a hard link or another spelling of the path is
// recognised as the same file. A listed path that cannot be looked up matches nothing. For a
// listed folder the device alone decides, so everything on the file system holding it is covered,
// not just what lies below the folder.
bool ProtectedFiles::covers(const struct stat& st, const std::string& resolved) const {
  for (const auto& p : paths_) {
    struct stat mine {};
    if (::stat(p.c_str(), &mine) == 0 && mine.st_dev == st.st_dev && mine.st_ino == st.st_ino) return true;
  }
  for (const auto& d : file_systems_) {
    struct stat mount {};
    if (::stat(d.c_str(), &mount) == 0 && mount.st_dev == st.st_dev) return true;
  }
  for (const auto& check : checks_) {
    if (check(st, resolved)) return true;
  }
  return false;
}

// A false return leaves resp untouched, so the caller can still answer in another way. True means
// an answer was written, which may also be a 304, 412 or 416.
bool serve_from_dir(const Request& req, Response& resp, const fs::path& root, std::string_view relative,
                    const ServeOptions& options) {
  auto path = contained_path(root, relative);
  if (!path) return false;
  // The copies sit in the same, already resolved, folder and are opened
  // without following a link.
  const OpenedFile f = open_regular(*path, O_NOFOLLOW);
  if (f.fd < 0) return false;
  serve_with_options(req, resp, *path, f, options);
  return true;
}

// An error is returned, with resp untouched, for a path that breaks the rules or names a protected
// file; a file that is absent or cannot be opened is answered with 404 here and counts as success.
// Precompressed copies are not looked for.
Status serve_contained(const Request& req, Response& resp, const fs::path& root, std::string_view relative,
                       const ProtectedFiles& protected_files) {
  auto path = contained_path(root, relative);
  if (!path && path.error().kind() == ErrorKind::Invalid) return tl::unexpected(path.error());
  // contained_path resolved every link, so one appearing now is not followed.
  const OpenedFile f = path ? open_regular(*path, O_NOFOLLOW) : OpenedFile{};
  if (f.fd < 0) {
    write_error_text(resp, 404, "404 page not found");
    return {};
  }
  // Checks the stat data of the open descriptor, so swapping the path between check and sending
  // changes nothing. The descriptor has not been handed on yet, so a refusal must close it.
  if (protected_files.covers(f.st, path->string())) {
    ::close(f.fd);
    return fail(ErrorKind::Invalid, "invalid path: a protected file");
  }
  serve_content(req, resp, f.fd, f.st, path->filename().string());
  return {};
}

// Returns the codings to try, best first. "br;q=0.5, gzip" gives gzip then br; "gzip, br" gives br
// first, since a tie goes to br; "gzip;q=0, *" gives br only. An empty header gives none. The
// views refer to string literals and stay valid after the header is gone.
std::vector<std::string_view> accepted_codings(std::string_view accept_encoding) {
  // Weights of "br", "gzip" and "*"; -1 when not named.
  double br = -1, gzip = -1, any = -1;
  std::size_t start = 0;
  while (start <= accept_encoding.size()) {
    std::size_t comma = accept_encoding.find(',', start);
    if (comma == std::string_view::npos) comma = accept_encoding.size();
    std::string_view item = accept_encoding.substr(start, comma - start);
    start = comma + 1;
    std::string_view coding = trim_ows(item.substr(0, item.find(';')));
    double q = 1;
    if (std::size_t semi = item.find(';'); semi != std::string_view::npos) {
      std::string_view param = trim_ows(item.substr(semi + 1));
      if (param.size() >= 2 && ascii_lower(param[0]) == 'q' && param[1] == '=') {
        const std::string value(trim_ows(param.substr(2)));
        char* end = nullptr;
        q = std::strtod(value.c_str(), &end);
        // A weight that is not entirely a number counts as 0, which rules the coding out.
        if (end == value.c_str() || *end != '\0') q = 0;
      }
    }
    std::string lower;
    for (char c : coding) lower.push_back(ascii_lower(c));
    if (lower == "br") br = q;
    else if (lower == "gzip" || lower == "x-gzip") gzip = std::max(gzip, q);
    else if (lower == "*") any = q;
  }
  // The wildcard applies only to codings the header did not name, so this has to wait until all
  // items are read. If there is no wildcard either, the weight stays -1 and the coding is left out
  // below.
  if (br < 0) br = any;
  if (gzip < 0) gzip = any;
  std::vector<std::string_view> out;
  if (br > 0 && br >= gzip) out.push_back("br");
  if (gzip > 0) out.push_back("gzip");
  if (br > 0 && br < gzip) out.push_back("br");
  return out;
}

std::string_view content_type_for(std::string_view filename) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/vnd.microsoft.icon"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".md", "text/markdown; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".mp3", "audio/mpeg"},
      {".mp4", "video/mp4"},
      {".otf", "font/otf"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".webm", "video/webm"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".xml", "text/xml; charset=utf-8"},
      {".zip", "application/zip"},
  };
  // Only the part from the last dot counts, in lower case: "Photo.JPG" is looked up as ".jpg". No
  // dot or an unknown extension gives an empty view, which makes serve_content look at the bytes.
  const std::size_t dot = filename.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string ext;
  for (char c : filename.substr(dot)) ext.push_back(ascii_lower(c));
  for (const auto& [e, type] : kTypes) {
    if (e == ext) return type;
  }
  return {};
}

// Writes the fixed form HTTP uses, always in GMT: the epoch gives "Thu, 01 Jan 1970 00:00:00 GMT".
// The day and month names come from tables, so the process locale cannot change them.
std::string format_http_date(TimePoint t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::optional<TimePoint> parse_http_date(std::string_view text) {
  // IMF-fixdate, the obsolete RFC 850 form, and asctime's form.
  static constexpr const char* kFormats[] = {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT",
                                             "%a %b %e %H:%M:%S %Y"};
  const std::string s(trim_ows(text));
  for (const char* f : kFormats) {
    std::tm tm{};
    const char* end = strptime(s.c_str(), f, &tm);
    // The format must use up the whole text; trailing characters make it fail and the next format
    // is tried.
    if (end && *end == '\0') {
      // A Time holds the years 1678 to 2261 only; a date outside them
      // compares as the nearest time it can hold.
      using std::chrono::seconds;
      const auto lo = std::chrono::duration_cast<seconds>(std::chrono::system_clock::duration::min()).count() + 1;
      const auto hi = std::chrono::duration_cast<seconds>(std::chrono::system_clock::duration::max()).count() - 1;
      // timegm reads the fields as UTC, whatever the local time zone. The clamp comes before the
      // conversion because turning a far-off date into clock ticks would overflow; the bounds are
      // one second inside the limits.
      return std::chrono::system_clock::from_time_t(std::clamp<std::time_t>(timegm(&tm), lo, hi));
    }
  }
  return std::nullopt;
}

}  // namespace orbana::http
