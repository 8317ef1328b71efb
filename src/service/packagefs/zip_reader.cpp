#include "service/packagefs/zip_reader.h"

#include <sys/stat.h>
#include <zlib.h>

#include <cstring>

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
constexpr std::size_t kReadChunk = 256 * 1024;

// Host systems of the version-made-by field whose attributes we read.
constexpr int kHostFat = 0, kHostUnix = 3, kHostNtfs = 10, kHostVfat = 14, kHostMacOsx = 19;

std::uint16_t get16(std::string_view d, std::uint64_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(d[at]) |
                                    (static_cast<unsigned char>(d[at + 1]) << 8));
}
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
    if (!fits(extra.size(), at, len)) return false;
    if (id == kZip64ExtraId) {
      std::uint64_t p = at;
      const std::uint64_t end = at + len;
      auto take = [&](bool need, std::uint64_t& field) {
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
  return !(need_size || need_csize || need_offset);
}

}  // namespace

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
  if (host != kHostUnix && host != kHostMacOsx) return false;
  const auto type = static_cast<mode_t>(external_attributes >> 16) & S_IFMT;
  // No type bits at all is how some writers mark a plain file.
  return type != 0 && type != S_IFREG && type != S_IFDIR;
}

Result<ZipReader> ZipReader::open(std::string_view data) {
  if (data.size() < kEndSize) return tl::unexpected(invalid());
  // The end record sits at the end, followed only by a comment of at most
  // 65535 bytes; search backwards for the last signature whose comment
  // length matches.
  const std::uint64_t last = data.size() - kEndSize;
  const std::uint64_t first = last > 0xffff ? last - 0xffff : 0;
  std::optional<std::uint64_t> end;
  for (std::uint64_t at = last + 1; at-- > first;) {
    if (get32(data, at) == kEndSig && at + kEndSize + get16(data, at + 20) <= data.size()) {
      end = at;
      break;
    }
  }
  if (!end) return tl::unexpected(invalid());
  std::uint64_t count = get16(data, *end + 10);
  std::uint64_t dir_size = get32(data, *end + 12);
  std::uint64_t dir_offset = get32(data, *end + 16);
  if (*end >= kEnd64LocatorSize && get32(data, *end - kEnd64LocatorSize) == kEnd64LocatorSig) {
    const std::uint64_t rec = get64(data, *end - kEnd64LocatorSize + 8);
    if (!fits(data.size(), rec, kEnd64Size) || get32(data, rec) != kEnd64Sig) return tl::unexpected(invalid());
    count = get64(data, rec + 32);
    dir_size = get64(data, rec + 40);
    dir_offset = get64(data, rec + 48);
  }
  if (!fits(data.size(), dir_offset, dir_size)) return tl::unexpected(invalid());
  return ZipReader(data, dir_offset, dir_size, count);
}

Result<std::optional<ZipEntry>> ZipReader::next() {
  if (read_ >= count_) return std::optional<ZipEntry>();
  if (!fits(dir_end_, pos_, kCentralSize) || get32(data_, pos_) != kCentralSig) return tl::unexpected(invalid());
  ZipEntry e;
  const std::uint64_t p = pos_;
  e.version_made_by = get16(data_, p + 4);
  e.flags = get16(data_, p + 8);
  e.method = get16(data_, p + 10);
  e.dos_time = get16(data_, p + 12);
  e.dos_date = get16(data_, p + 14);
  e.crc32 = get32(data_, p + 16);
  e.compressed_size = get32(data_, p + 20);
  e.size = get32(data_, p + 24);
  const std::uint16_t name_len = get16(data_, p + 28);
  const std::uint16_t extra_len = get16(data_, p + 30);
  const std::uint16_t comment_len = get16(data_, p + 32);
  e.external_attributes = get32(data_, p + 38);
  e.local_offset = get32(data_, p + 42);
  const std::uint64_t var_len = std::uint64_t{name_len} + extra_len + comment_len;
  if (!fits(dir_end_, p + kCentralSize, var_len)) return tl::unexpected(invalid());
  e.name.assign(data_.substr(p + kCentralSize, name_len));
  const auto extra = data_.substr(p + kCentralSize + name_len, extra_len);
  if (!apply_zip64(extra, e, e.size == 0xffffffffu, e.compressed_size == 0xffffffffu,
                   e.local_offset == 0xffffffffu)) {
    return tl::unexpected(invalid());
  }
  pos_ = p + kCentralSize + var_len;
  ++read_;
  return std::optional<ZipEntry>(std::move(e));
}

Result<std::string_view> ZipReader::entry_data(const ZipEntry& e) const {
  if (e.flags & 0x0001) return fail(ErrorKind::Invalid, "zip: encrypted entries are not supported");
  if (e.method != 0 && e.method != 8) return fail(ErrorKind::Invalid, "zip: unsupported compression algorithm");
  if (!fits(data_.size(), e.local_offset, kLocalSize) || get32(data_, e.local_offset) != kLocalSig) {
    return tl::unexpected(invalid());
  }
  const std::uint64_t start =
      e.local_offset + kLocalSize + get16(data_, e.local_offset + 26) + get16(data_, e.local_offset + 28);
  if (!fits(data_.size(), start, e.compressed_size)) return tl::unexpected(invalid());
  return data_.substr(start, e.compressed_size);
}

Status ZipReader::open_entry(const ZipEntry& entry) const {
  auto d = entry_data(entry);
  if (!d) return tl::unexpected(d.error());
  return {};
}

Status ZipReader::read_entry(const ZipEntry& e, const Sink& sink) const {
  auto data = entry_data(e);
  if (!data) return tl::unexpected(data.error());
  std::uint64_t written = 0;
  uLong crc = ::crc32(0, nullptr, 0);
  auto deliver = [&](const char* p, std::size_t n) -> Status {
    if (n > e.size - written) return fail(ErrorKind::Invalid, "zip: entry data longer than its declared size");
    written += n;
    crc = ::crc32_z(crc, reinterpret_cast<const Bytef*>(p), n);
    return sink(std::string_view(p, n));
  };

  if (e.method == 0) {
    for (std::size_t at = 0; at < data->size(); at += kReadChunk) {
      const std::size_t n = std::min(kReadChunk, data->size() - at);
      if (auto st = deliver(data->data() + at, n); !st) return st;
    }
  } else {
    z_stream z;
    std::memset(&z, 0, sizeof z);
    if (::inflateInit2(&z, -MAX_WBITS) != Z_OK) return fail("zip: cannot start inflate");
    struct End {
      z_stream* z;
      ~End() { ::inflateEnd(z); }
    } end{&z};
    std::string buf(kReadChunk, '\0');
    std::string_view in = *data;
    int rc = Z_OK;
    while (rc != Z_STREAM_END) {
      const std::size_t feed = std::min<std::size_t>(in.size(), 1u << 30);
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
      z.avail_in = static_cast<uInt>(feed);
      z.next_out = reinterpret_cast<Bytef*>(buf.data());
      z.avail_out = static_cast<uInt>(buf.size());
      rc = ::inflate(&z, Z_NO_FLUSH);
      in.remove_prefix(feed - z.avail_in);
      const std::size_t produced = buf.size() - z.avail_out;
      if (rc != Z_OK && rc != Z_STREAM_END && !(rc == Z_BUF_ERROR && produced > 0)) {
        if (rc == Z_BUF_ERROR) return fail(ErrorKind::Invalid, "unexpected EOF");
        return fail(ErrorKind::Invalid, std::string("flate: corrupt input") + (z.msg ? std::string(": ") + z.msg : ""));
      }
      if (produced > 0) {
        if (auto st = deliver(buf.data(), produced); !st) return st;
      }
    }
  }
  if (written < e.size) return fail(ErrorKind::Invalid, "unexpected EOF");
  if (static_cast<std::uint32_t>(crc) != e.crc32) return fail(ErrorKind::Invalid, "zip: checksum error");
  return {};
}

}  // namespace orbana::packagefs
