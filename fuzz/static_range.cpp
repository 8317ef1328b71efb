// Range, If-Range and the date preconditions of file answers. Headers
// carved from the input, in any combination, give one of the answers the
// rules allow, and a 206 names (in Content-Range and in the body it sends)
// a range inside the file. A single range written from carved numbers, in
// each of its three forms with optional white space, gives exactly the
// bytes it names (or 416 when none of them exist); two satisfiable ranges
// give the whole file. If-Modified-Since and If-Range dates written from
// the file's time shifted by a carved amount decide as the comparison
// says. HTTP dates written from carved fields read back as the time those
// fields name.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "fuzz_support.h"
#include "http/static_files.h"

using orbana::fuzz::Input;
using orbana::fuzz::days_from_civil;
using namespace orbana::http;
using Clock = std::chrono::system_clock;

namespace {

// Set once by LLVMFuzzerInitialize, then rewritten and served again by each run. The process id in
// the name keeps fuzzers running side by side off each other's file.
std::string g_path;
constexpr std::time_t kMtime = 1700000000;  // the file's modification time

// Leaves a file of exactly `size` bytes with a fixed modification time, replacing the one from the
// run before. Size 0 is valid and gives an empty file.
void write_file(std::size_t size) {
  std::string content(size, '\0');
  for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>('a' + i % 26);
  const int fd = ::open(g_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  FUZZ_CHECK(fd >= 0);
  FUZZ_CHECK(::write(fd, content.data(), size) == static_cast<ssize_t>(size));
  // Set after the write, which would itself move the modification time to now; check_dates relies
  // on it being exactly kMtime.
  const timespec times[2] = {{kMtime, 0}, {kMtime, 0}};
  FUZZ_CHECK(::futimens(fd, times) == 0);
  ::close(fd);
}

// What the checks need from a response. Offset and length stay 0 without a file body, so has_file
// is what tells a 416 from a 200 for an empty file.
struct Answer {
  int status = 0;
  std::uint64_t offset = 0, length = 0;
  bool has_file = false;
  std::string content_range;
};

// Calls serve_file directly on a fresh request, with no server or connection in between, so one
// call's headers can't affect the next.
Answer serve(const std::vector<std::pair<std::string, std::string>>& headers, const std::string& method = "GET") {
  Request req;
  req.method = method;
  req.path = "/file.txt";
  for (const auto& [k, v] : headers) req.headers.add(k, v);
  Response resp;
  serve_file(req, resp, g_path);
  Answer a;
  a.status = resp.status;
  a.has_file = resp.file.has_value();
  if (resp.file) {
    a.offset = resp.file->offset();
    a.length = resp.file->length();
  }
  a.content_range = resp.headers.get("Content-Range");
  return a;
}

// For headers whose outcome is not predicted: checks only that the status is a possible one and
// that the rest of the answer agrees with it.
void check_general(const Answer& a, std::uint64_t size) {
  switch (a.status) {
    case 200:
      FUZZ_CHECK(a.has_file && a.offset == 0 && a.length == size && a.content_range.empty());
      break;
    case 206: {
      // The length must be above 0 for the last position below to exist: with offset 0 it would
      // wrap around. Offset 3 and length 4 of 10 bytes must read "bytes 3-6/10".
      FUZZ_CHECK(a.has_file && a.length > 0 && a.offset + a.length <= size);
      const std::string want = "bytes " + std::to_string(a.offset) + "-" + std::to_string(a.offset + a.length - 1) +
                               "/" + std::to_string(size);
      FUZZ_CHECK(a.content_range == want);
      break;
    }
    case 304:
    case 412:
      FUZZ_CHECK(!a.has_file);
      break;
    case 416:
      FUZZ_CHECK(!a.has_file);
      // The header may be absent here; check_ranges is stricter and requires it for a single range
      // it wrote itself.
      FUZZ_CHECK(a.content_range.empty() || a.content_range == "bytes */" + std::to_string(size));
      break;
    default:
      FUZZ_CHECK(false);
  }
}

std::string ows(Input& in) { return std::string(in.byte() % 3, (in.byte() & 1) ? ' ' : '\t'); }

// One byte range from carved numbers, and the bytes it names in `size`.
std::string range_item(Input& in, std::uint64_t size, std::optional<std::pair<std::uint64_t, std::uint64_t>>& names) {
  // Positions run to 63 while files hold at most 47 bytes, so ranges partly or wholly past the end
  // come up too.
  const std::uint64_t a = in.byte() % 64, b = in.byte() % 64;
  names.reset();
  switch (in.byte() % 3) {
    case 0: {  // "a-b"
      // Sorting the two keeps the range well formed. With size 10, a = 12 and b = 4 write "4-12",
      // cut to 4-9: offset 4, length 6.
      const std::uint64_t first = std::min(a, b), last = std::max(a, b);
      if (first < size) names.emplace(first, std::min(last, size - 1) - first + 1);
      return ows(in) + std::to_string(first) + ows(in) + "-" + ows(in) + std::to_string(last) + ows(in);
    }
    case 1:  // "a-"
      if (a < size) names.emplace(a, size - a);
      return ows(in) + std::to_string(a) + "-" + ows(in);
    default: {  // "-n"
      // A suffix longer than the file names all of it: with size 10, "-4" gives offset 6, length
      // 4, and "-20" gives offset 0, length 10. "-0", or any suffix of an empty file, names
      // nothing.
      const std::uint64_t n = std::min(a, size);
      if (n > 0) names.emplace(size - n, n);
      return ows(in) + "-" + std::to_string(a) + ows(in);
    }
  }
}

void check_ranges(Input& in, std::uint64_t size) {
  std::optional<std::pair<std::uint64_t, std::uint64_t>> first, second;
  const std::string one = range_item(in, size, first);
  Answer a = serve({{"Range", "bytes=" + one}});
  if (first) {
    FUZZ_CHECK(a.status == 206 && a.offset == first->first && a.length == first->second);
  } else {
    FUZZ_CHECK(a.status == 416 && a.content_range == "bytes */" + std::to_string(size));
  }
  // HEAD follows GET; other methods ignore Range.
  const Answer head = serve({{"Range", "bytes=" + one}}, "HEAD");
  FUZZ_CHECK(head.status == a.status && head.offset == a.offset && head.length == a.length);
  FUZZ_CHECK(serve({{"Range", "bytes=" + one}}, "POST").status == 200);

  const std::string two = range_item(in, size, second);
  a = serve({{"Range", "bytes=" + one + "," + two}});
  if (first && second) {
    FUZZ_CHECK(a.status == 200);
  } else if (first || second) {
    // An unsatisfiable range is dropped and the other served as if alone: for 10 bytes,
    // "2-5,50-60" gives a 206 with offset 2, length 4.
    const auto& only = first ? first : second;
    FUZZ_CHECK(a.status == 206 && a.offset == only->first && a.length == only->second);
  } else {
    FUZZ_CHECK(a.status == 416);
  }
}

void check_dates(Input& in, std::uint64_t size) {
  const Clock::time_point mtime = Clock::from_time_t(kMtime);
  // About nine hours either way, in whole seconds, so the HTTP date, which has no fraction, loses
  // nothing.
  const auto shift = std::chrono::seconds(static_cast<std::int16_t>(in.u16()));
  const std::string date = format_http_date(mtime + shift);
  FUZZ_CHECK(parse_http_date(date) == mtime + shift);

  const Answer ims = serve({{"If-Modified-Since", date}});
  // A date equal to the file's time counts as unmodified: shift 0 gives 304, shift -1 gives 200.
  FUZZ_CHECK(ims.status == (shift.count() >= 0 ? 304 : 200));
  const Answer ius = serve({{"If-Unmodified-Since", date}});
  FUZZ_CHECK(ius.status == (shift.count() >= 0 ? 200 : 412));
  // An empty file has no byte 0, so "bytes=0-0" could not give the 206 expected below.
  if (size > 0) {
    const Answer ir = serve({{"Range", "bytes=0-0"}, {"If-Range", date}});
    FUZZ_CHECK(ir.status == (shift.count() >= 0 ? 206 : 200));
  }
}

void check_date_fields(Input& in) {
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Starts at Thursday because day 0, 1 January 1970, was one. 1 January 2000 is day 10957, and
  // 10957 % 7 = 2 gives "Sat".
  static const char* const kDays[] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
  // Years from 1971 keep the day count positive, so `days % 7` is a valid index; days up to 28
  // exist in every month.
  const int y = 1971 + in.byte() % 128;
  const unsigned m = 1 + in.byte() % 12, d = 1 + in.byte() % 28;
  const int h = in.byte() % 24, mi = in.byte() % 60, s = in.byte() % 60;
  const std::int64_t days = days_from_civil(y, m, d);
  char text[64];
  // Either the usual form, "Sat, 01 Jan 2000 00:00:00 GMT", or the asctime form, where a one-digit
  // day is padded with a space.
  if (in.byte() & 1) {
    std::snprintf(text, sizeof text, "%s, %02u %s %04d %02d:%02d:%02d GMT", kDays[days % 7], d, kMonths[m - 1], y, h,
                  mi, s);
  } else {
    std::snprintf(text, sizeof text, "%s %s %2u %02d:%02d:%02d %04d", kDays[days % 7], kMonths[m - 1], d, h, mi, s, y);
  }
  const auto want = Clock::time_point(std::chrono::seconds(days * 86400 + h * 3600 + mi * 60 + s));
  if (parse_http_date(text) != want) {
    std::fprintf(stderr, "date %s\n", text);
    FUZZ_CHECK(parse_http_date(text) == want);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* dir = std::getenv("TMPDIR");
  g_path = std::string(dir && *dir ? dir : "/tmp") + "/orbana-fuzz-range-" + std::to_string(::getpid()) + ".txt";
  // Registered after g_path is constructed, so it runs before that string is destroyed.
  std::atexit([] { ::unlink(g_path.c_str()); });
  return 0;
}

// The first byte picks the file size. The bytes after it are used twice: viewed as header lines,
// then read as numbers by the three checks that write their own headers and dates.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(orbana::fuzz::as_text(data, size));
  const std::uint64_t file_size = in.byte() % 48;
  write_file(file_size);

  // Header lines "Name: value" straight from the input.
  const std::string_view lines = in.rest();
  std::vector<std::pair<std::string, std::string>> headers;
  static const char* const kNames[] = {"Range", "If-Range", "If-Modified-Since", "If-Unmodified-Since",
                                       "If-None-Match", "If-Match"};
  std::string_view rest = lines;
  while (!rest.empty() && headers.size() < 6) {
    const std::size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    // The first byte picks the name and the rest is the value: 'A' is 65, and 65 % 6 = 5 gives
    // If-Match. The cast keeps bytes above 127 from giving a negative index.
    if (!line.empty()) headers.emplace_back(kNames[static_cast<unsigned char>(line[0]) % 6], std::string(line.substr(1)));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }
  for (const char* method : {"GET", "HEAD", "PUT"}) check_general(serve(headers, method), file_size);

  check_ranges(in, file_size);
  check_dates(in, file_size);
  check_date_fields(in);
  return 0;
}
