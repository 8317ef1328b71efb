// The Docker exec stream demuxer, fed the input in random pieces, against a
// reading of the whole stream at once: the same standard output and error,
// the same failure, and complete() exactly when the stream ends on a frame
// boundary.

#include "fuzz_support.h"
#include "service/sandbox/docker_client.h"

using orbana::fuzz::Input;
using orbana::fuzz::Splitter;

namespace {

struct Expected {
  std::string out, err;
  bool failed = false;
  bool complete = true;
};

Expected reference(std::string_view s, bool merged) {
  Expected e;
  while (!s.empty()) {
    if (s.size() < 8) {
      e.complete = false;
      break;
    }
    const auto stream = static_cast<unsigned char>(s[0]);
    if (stream > 2) {
      e.failed = true;
      break;
    }
    std::size_t len = 0;
    for (int i = 4; i < 8; ++i) len = len << 8 | static_cast<unsigned char>(s[i]);
    s.remove_prefix(8);
    const std::size_t take = std::min(len, s.size());
    (stream == 2 && !merged ? e.err : e.out).append(s.substr(0, take));
    s.remove_prefix(take);
    if (take < len) e.complete = false;
  }
  return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(orbana::fuzz::as_text(data, size));
  const std::uint8_t seed = in.byte();
  const bool merged = seed & 1;
  const std::size_t max_piece = 1 + in.byte() % 32;
  std::string_view stream = in.rest();

  const Expected want = reference(stream, merged);
  orbana::sandbox::StreamDemuxer demux(merged);
  Splitter split(seed);
  bool ok = true;
  while (!stream.empty()) {
    const std::size_t n = std::min(stream.size(), split.next(max_piece));
    const bool fed = demux.feed(stream.substr(0, n));
    FUZZ_CHECK(fed == !demux.failed());
    // Once failed it stays failed.
    FUZZ_CHECK(ok || !fed);
    ok = fed;
    stream.remove_prefix(n);
  }
  FUZZ_CHECK(demux.failed() == want.failed);
  FUZZ_CHECK(demux.out() == want.out);
  FUZZ_CHECK(demux.err() == want.err);
  if (!want.failed) FUZZ_CHECK(demux.complete() == want.complete);
  if (merged) FUZZ_CHECK(demux.err().empty());
  return 0;
}
