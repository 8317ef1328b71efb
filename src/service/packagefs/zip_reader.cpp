/*
 * Reads zip archives from memory or from a regular file, with ZipSource hiding the difference
 * behind one bounds-checked read. ZipReader::open finds the end record and through it the central
 * directory, next steps through that directory one record at a time, and read_entry goes to an
 * entry's local header and passes its unpacked data to a sink in pieces. Lengths and offsets come
 * from the archive itself, so each is checked against the real size before bytes are taken there.
 * Sizes and the checksum are taken from the central directory, not from the local header.
 */
#include "service/packagefs/zip_reader.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/pipe.h"
#include "service/packagefs/zip_format.h"

namespace orbana::packagefs {

namespace {

constexpr std::uint32_t kEnd64Sig = 0x06064b50;
constexpr std::uint32_t kEnd64LocatorSig = 0x07064b50;
constexpr std::size_t kEndSize = 22;
constexpr std::size_t kEnd64LocatorSize = 20;
constexpr std::size_t kEnd64Size = 56;
constexpr std::size_t kCentralSize = 46;
constexpr std::size_t kLocalSize = 30;
constexpr std::uint16_t kZip64ExtraId = 0x0001;
// Bounds both a read of compressed data and the buffer for inflated output, so memory use does not
// grow with the entry.
constexpr std::size_t kReadChunk = 256 * 1024;

// Host systems of the version-made-by field whose attributes we read.
constexpr int kHostFat = 0, kHostUnix = 3, kHostNtfs = 10, kHostVfat = 14, kHostMacOsx = 19;

// Little-endian, with no bounds check of its own: callers make sure the bytes exist. The casts to
// unsigned char keep a byte of 0x80 or more from being sign-extended into the high half.
std::uint16_t get16(std::string_view d, std::uint64_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(d[at]) |
                                    (static_cast<unsigned char>(d[at + 1]) << 8));
}
// The low half comes first: the bytes 50 4b 03 04 read as 0x04034b50, which is kLocalSig.
std::uint32_t get32(std::string_view d, std::uint64_t at) {
  return static_cast<std::uint32_t>(get16(d, at)) | (static_cast<std::uint32_t>(get16(d, at + 2)) << 16);
}
std::uint64_t get64(std::string_view d, std::uint64_t at) {
  return static_cast<std::uint64_t>(get32(d, at)) | (static_cast<std::uint64_t>(get32(d, at + 4)) << 32);
}

// [at, at + n) lies inside a buffer of `size` bytes.
bool fits(std::uint64_t size, std::uint64_t at, std::uint64_t n) { return at <= size && n <= size - at; }

Error invalid() { return Error(ErrorKind::Invalid, "zip: not a valid zip file"); }

// Applies the zip64 extra field: each value that the fixed field marks as
// 0xffffffff comes from the extra field, in the order size, compressed
// size, offset.
bool apply_zip64(std::string_view extra, ZipEntry& e, bool need_size, bool need_csize, bool need_offset) {
  std::uint64_t at = 0;
  while (fits(extra.size(), at, 4)) {
    const std::uint16_t id = get16(extra, at);
    const std::uint16_t len = get16(extra, at + 2);
    at += 4;
    // A field that claims more bytes than the extra area holds makes the entry invalid, even if it
    // is not the zip64 one.
    if (!fits(extra.size(), at, len)) return false;
    if (id == kZip64ExtraId) {
      std::uint64_t p = at;
      const std::uint64_t end = at + len;
      auto take = [&](bool need, std::uint64_t& field) {
        // A value that is not needed takes up no room in the field: if only size and offset are
        // marked, size is the first 8 bytes and offset the next 8.
        if (!need) return true;
        if (!fits(end, p, 8)) return false;
        field = get64(extra, p);
        p += 8;
        return true;
      };
      return take(need_size, e.size) && take(need_csize, e.compressed_size) && take(need_offset, e.local_offset);
    }
    at += len;
  }
  // Without a zip64 field the entry is good only if nothing was marked as stored there.
  return !(need_size || need_csize || need_offset);
}

}  // namespace

// A trailing separator settles it whatever the attributes say. Otherwise the high byte of
// version_made_by picks how they are read: 0x0314 gives host 3, whose Unix mode sits in the upper
// 16 bits, so 0x41ed0000 yields 0x41ed, a folder with mode 0755. FAT-like hosts use the directory
// bit 0x10.
bool ZipEntry::is_folder() const {
  if (!name.empty() && (name.back() == '/' || name.back() == '\\')) return true;
  const int host = version_made_by >> 8;
  if (host == kHostUnix || host == kHostMacOsx) {
    return S_ISDIR(static_cast<mode_t>(external_attributes >> 16));
  }
  if (host == kHostFat || host == kHostNtfs || host == kHostVfat) return (external_attributes & 0x10) != 0;
  return false;
}

bool ZipEntry::is_special() const {
  const int host = version_made_by >> 8;
  // Only these hosts store a Unix file type; for others the upper bits mean nothing here. A mode
  // of 0xa1ff, a symbolic link, is special.
  if (host != kHostUnix && host != kHostMacOsx) return false;
  const auto type = static_cast<mode_t>(external_attributes >> 16) & S_IFMT;
  // No type bits at all is how some writers mark a plain file.
  return type != 0 && type != S_IFREG && type != S_IFDIR;
}

Result<ZipSource> ZipSource::file(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return tl::unexpected(platform::errno_error("fstat archive", errno));
  // The size taken here bounds every later read, and pipes or devices have no such fixed size.
  if (!S_ISREG(st.st_mode)) return tl::unexpected(invalid());
  return ZipSource(fd, static_cast<std::uint64_t>(st.st_size));
}

// For memory the result is a view of the archive itself and `scratch` stays untouched; for a file
// it is a view of `scratch`, valid only until that string is next changed. Callers must keep
// `scratch` alive as long as the view.
Result<std::string_view> ZipSource::read(std::uint64_t at, std::size_t n, std::string& scratch) const {
  if (!fits(size_, at, n)) return tl::unexpected(invalid());
  if (fd_ < 0) return bytes_.substr(at, n);
  scratch.resize(n);
  std::size_t got = 0;
  while (got < n) {
    // pread may return less than asked, hence the loop, and it leaves the descriptor's own offset
    // alone.
    const ssize_t r = ::pread(fd_, scratch.data() + got, n - got, static_cast<off_t>(at + got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return tl::unexpected(platform::errno_error("read archive", errno));
    // End of file before n bytes means the file has shrunk since its size was taken.
    if (r == 0) return tl::unexpected(invalid());
    got += static_cast<std::size_t>(r);
  }
  return std::string_view(scratch);
}

Result<ZipReader> ZipReader::open(const ZipSource& source) {
  const std::uint64_t size = source.size();
  if (size < kEndSize) return tl::unexpected(invalid());
  // The end record sits at the end, followed only by a comment of at most
  // 65535 bytes; search backwards for the last signature whose comment
  // length matches.
  const std::uint64_t tail_at = size > kEndSize + 0xffff ? size - kEndSize - 0xffff : 0;
  std::string tail_buf;
  auto tail = source.read(tail_at, static_cast<std::size_t>(size - tail_at), tail_buf);
  if (!tail) return tl::unexpected(tail.error());
  const std::string_view t = *tail;
  std::optional<std::uint64_t> end;
  // The decrement happens in the test, so the first position tried is size - 22 and the last is 0,
  // without the unsigned counter wrapping inside the loop. For a tail of exactly 22 bytes only
  // position 0 is tried.
  for (std::uint64_t at = t.size() - kEndSize + 1; at-- > 0;) {
    if (get32(t, at) == kEndSig && at + kEndSize + get16(t, at + 20) <= t.size()) {
      end = at;
      break;
    }
  }
  if (!end) return tl::unexpected(invalid());
  std::uint64_t count = get16(t, *end + 10);
  std::uint64_t dir_size = get32(t, *end + 12);
  std::uint64_t dir_offset = get32(t, *end + 16);
  // `end` counts from the start of the tail; the locator is found from the position in the whole
  // archive.
  const std::uint64_t end_at = tail_at + *end;
  if (end_at >= kEnd64LocatorSize) {
    std::string locator_buf;
    auto locator = source.read(end_at - kEnd64LocatorSize, kEnd64LocatorSize, locator_buf);
    if (!locator) return tl::unexpected(locator.error());
    // The zip64 locator, when there is one, lies directly before the end record. Its record then
    // replaces all three values, whose fields in the end record are too narrow for large archives.
    if (get32(*locator, 0) == kEnd64LocatorSig) {
      const std::uint64_t rec_at = get64(*locator, 8);
      std::string rec_buf;
      auto rec = source.read(rec_at, kEnd64Size, rec_buf);
      if (!rec || get32(*rec, 0) != kEnd64Sig) return tl::unexpected(invalid());
      count = get64(*rec, 32);
      dir_size = get64(*rec, 40);
      dir_offset = get64(*rec, 48);
    }
  }
  // dir() relies on this check: it dereferences its read without testing it.
  if (!fits(size, dir_offset, dir_size)) return tl::unexpected(invalid());
  std::string dir;
  if (!source.in_memory()) {
    // A file's directory is copied into memory whole, so its size is capped before the allocation;
    // an archive already in memory needs no copy and no cap.
    if (dir_size > kMaxFileDirectoryBytes) return tl::unexpected(invalid());
    auto read = source.read(dir_offset, static_cast<std::size_t>(dir_size), dir);
    if (!read) return tl::unexpected(read.error());
  }
  return ZipReader(source, std::move(dir), dir_offset, dir_size, count);
}

std::string_view ZipReader::dir() const {
  if (!source_.in_memory()) return dir_owned_;
  std::string unused;
  return *source_.read(dir_offset_, static_cast<std::size_t>(dir_size_), unused);
}

// Gives an empty optional after `count_` records. A count larger than the directory holds ends in
// an error, because each record must fit and start with its signature. The position moves only on
// success, so calling again after a failure fails on the same record.
Result<std::optional<ZipEntry>> ZipReader::next() {
  if (read_ >= count_) return std::optional<ZipEntry>();
  const std::string_view d = dir();
  if (!fits(d.size(), pos_, kCentralSize) || get32(d, pos_) != kCentralSig) return tl::unexpected(invalid());
  ZipEntry e;
  const std::uint64_t p = pos_;
  e.version_made_by = get16(d, p + 4);
  e.flags = get16(d, p + 8);
  e.method = get16(d, p + 10);
  e.dos_time = get16(d, p + 12);
  e.dos_date = get16(d, p + 14);
  e.crc32 = get32(d, p + 16);
  e.compressed_size = get32(d, p + 20);
  e.size = get32(d, p + 24);
  const std::uint16_t name_len = get16(d, p + 28);
  const std::uint16_t extra_len = get16(d, p + 30);
  const std::uint16_t comment_len = get16(d, p + 32);
  e.external_attributes = get32(d, p + 38);
  e.local_offset = get32(d, p + 42);
  // Summed in 64 bits, as three 16-bit lengths can exceed 65535 together.
  const std::uint64_t var_len = std::uint64_t{name_len} + extra_len + comment_len;
  if (!fits(d.size(), p + kCentralSize, var_len)) return tl::unexpected(invalid());
  e.name.assign(d.substr(p + kCentralSize, name_len));
  const auto extra = d.substr(p + kCentralSize + name_len, extra_len);
  if (!apply_zip64(extra, e, e.size == 0xffffffffu, e.compressed_size == 0xffffffffu,
                   e.local_offset == 0xffffffffu)) {
    return tl::unexpected(invalid());
  }
  // The next record follows the name, extra field and comment: with a 5-byte name and nothing else
  // it starts 51 bytes on.
  pos_ = p + kCentralSize + var_len;
  ++read_;
  return std::optional<ZipEntry>(std::move(e));
}

// Finds where the entry's data starts, after checking that it can be read at all: not encrypted,
// and either stored (0) or Deflate (8).
Result<std::uint64_t> ZipReader::entry_data(const ZipEntry& e) const {
  if (e.flags & 0x0001) return fail(ErrorKind::Invalid, "zip: encrypted entries are not supported");
  if (e.method != 0 && e.method != 8) return fail(ErrorKind::Invalid, "zip: unsupported compression algorithm");
  std::string header_buf;
  auto header = source_.read(e.local_offset, kLocalSize, header_buf);
  if (!header || get32(*header, 0) != kLocalSig) return tl::unexpected(invalid());
  // The local header has its own name and extra lengths, which may differ from the directory's, so
  // they are read again here. At offset 0 with a 5-byte name and no extra field, the data starts
  // at 35. The sum cannot wrap, since the header was just read from inside the source.
  const std::uint64_t start = e.local_offset + kLocalSize + get16(*header, 26) + get16(*header, 28);
  if (!fits(source_.size(), start, e.compressed_size)) return tl::unexpected(invalid());
  return start;
}

// Runs the checks of entry_data alone, so a caller can find an unreadable entry before creating
// anything for it.
Status ZipReader::open_entry(const ZipEntry& entry) const {
  auto d = entry_data(entry);
  if (!d) return tl::unexpected(d.error());
  return {};
}

// The sink gets data before the checksum is known, so on failure it may already hold part or all
// of the entry. An error from the sink ends the read and is returned as it is.
Status ZipReader::read_entry(const ZipEntry& e, const Sink& sink) const {
  auto start = entry_data(e);
  if (!start) return tl::unexpected(start.error());
  std::uint64_t written = 0;
  uLong crc = ::crc32(0, nullptr, 0);
  auto deliver = [&](const char* p, std::size_t n) -> Status {
    // Written as a subtraction because `written` never exceeds the size, so it cannot wrap. The
    // test comes before the sink is called, so no byte beyond the declared size is passed on.
    if (n > e.size - written) return fail(ErrorKind::Invalid, "zip: entry data longer than its declared size");
    written += n;
    crc = ::crc32_z(crc, reinterpret_cast<const Bytef*>(p), n);
    return sink(std::string_view(p, n));
  };
  // The stored data a piece at a time: a view into memory, or a read of
  // the file into `scratch`.
  std::string scratch;
  std::uint64_t taken = 0;
  auto next_piece = [&]() -> Result<std::string_view> {
    // The last piece is whatever remains: 600 KB of compressed data is read as 256, 256 and 88 KB.
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kReadChunk, e.compressed_size - taken));
    auto piece = source_.read(*start + taken, n, scratch);
    if (piece) taken += n;
    return piece;
  };

  if (e.method == 0) {
    while (taken < e.compressed_size) {
      auto piece = next_piece();
      if (!piece) return tl::unexpected(piece.error());
      if (auto st = deliver(piece->data(), piece->size()); !st) return st;
    }
  } else {
    z_stream z;
    std::memset(&z, 0, sizeof z);
    // Negative window bits select raw Deflate, as zip stores the data without the zlib header and
    // trailer.
    if (::inflateInit2(&z, -MAX_WBITS) != Z_OK) return fail("zip: cannot start inflate");
    struct End {
      z_stream* z;
      ~End() { ::inflateEnd(z); }
    } end{&z};
    std::string buf(kReadChunk, '\0');
    std::string_view in;
    int rc = Z_OK;
    while (rc != Z_STREAM_END) {
      // A new piece is fetched only once the last is used up, because for a file it overwrites the
      // `scratch` that `in` points into.
      if (in.empty() && taken < e.compressed_size) {
        auto piece = next_piece();
        if (!piece) return tl::unexpected(piece.error());
        in = *piece;
      }
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
      z.avail_in = static_cast<uInt>(in.size());
      z.next_out = reinterpret_cast<Bytef*>(buf.data());
      z.avail_out = static_cast<uInt>(buf.size());
      rc = ::inflate(&z, Z_NO_FLUSH);
      // avail_in is what inflate left unread, for example when the output buffer filled first: of
      // 1000 bytes with 200 left, 800 are dropped and 200 are offered again.
      in.remove_prefix(in.size() - z.avail_in);
      const std::size_t produced = buf.size() - z.avail_out;
      // Z_BUF_ERROR without output means inflate could get no further: the compressed data ran out
      // before the stream's end. Failing here also keeps the loop from spinning.
      if (rc != Z_OK && rc != Z_STREAM_END && !(rc == Z_BUF_ERROR && produced > 0)) {
        if (rc == Z_BUF_ERROR) return fail(ErrorKind::Invalid, "unexpected EOF");
        return fail(ErrorKind::Invalid, std::string("flate: corrupt input") + (z.msg ? std::string(": ") + z.msg : ""));
      }
      if (produced > 0) {
        if (auto st = deliver(buf.data(), produced); !st) return st;
      }
    }
  }
  // Longer data was refused in deliver, so past this line the length is exactly the declared one.
  if (written < e.size) return fail(ErrorKind::Invalid, "unexpected EOF");
  if (static_cast<std::uint32_t>(crc) != e.crc32) return fail(ErrorKind::Invalid, "zip: checksum error");
  return {};
}

}  // namespace orbana::packagefs
