/*
 * Builds a zip archive as a byte string, or streams it to a descriptor, by appending records in
 * the order the format needs: local header, data, then a central directory. An entry starts with a
 * header holding zero sizes and gets its CRC and lengths patched in once its data is known. The
 * unsent bytes and the count of bytes already sent together give the archive position, which stays
 * the same when a flush moves bytes from one to the other. Compression and write failures are
 * remembered, so entries added through calls without a result still make the finish fail.
 */
#include "service/packagefs/zip_writer.h"

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "platform/pipe.h"
#include "service/packagefs/zip_format.h"

namespace orbana::packagefs {

namespace {

constexpr std::uint16_t kVersionNeeded = 20;
constexpr std::uint16_t kFlagUtf8 = 0x0800;
constexpr std::size_t kLocalHeaderSize = 30;
constexpr std::size_t kWriteChunk = 256 * 1024;

// Low byte first, as zip stores its numbers: 0x0800 becomes the bytes 00 08.
void put16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>(v >> 8));
}
void put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
// Overwrites four bytes already in the string; at + 4 must not exceed its size.
void set32(std::string& out, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

// The cast to unsigned matters where char is signed: the byte 0xc3 would compare as negative and
// never reach 0x80.
std::uint16_t name_flags(std::string_view name) {
  const bool non_ascii =
      std::any_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
  return non_ascii ? kFlagUtf8 : 0;
}

// Sizes past 32 bits cannot be written without zip64; finish refuses the
// archive, so truncation here never reaches a caller.
std::uint32_t low32(std::uint64_t v) { return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, 0xffffffffu)); }

// Streams Deflate output onto the end of a string.
class Deflater {
 public:
  explicit Deflater(std::string& out) : out_(out) {
    // Null allocator fields make zlib use its own defaults.
    std::memset(&z_, 0, sizeof z_);
    // Negative window bits ask for a bare Deflate stream, the form zip entries hold.
    ok_ = ::deflateInit2(&z_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~Deflater() {
    if (ok_) ::deflateEnd(&z_);
  }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  // False when zlib could not start or reports a broken stream.
  bool feed(const char* data, std::size_t n, bool last) {
    if (!ok_) return false;
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    z_.avail_in = static_cast<uInt>(n);
    const int flush = last ? Z_FINISH : Z_NO_FLUSH;
    int rc;
    do {
      // The end is looked up on each pass because the writer may flush and clear the string
      // between feeds.
      const std::size_t before = out_.size();
      const std::size_t room = std::max<std::size_t>(::deflateBound(&z_, z_.avail_in), 4096);
      out_.resize(before + room);
      // Taken after the resize, which may have moved the buffer.
      z_.next_out = reinterpret_cast<Bytef*>(out_.data() + before);
      z_.avail_out = static_cast<uInt>(room);
      rc = ::deflate(&z_, flush);
      // Cuts off the unused room: with 100 bytes before, 4096 added and 4000 left over, the string
      // ends at 196.
      out_.resize(before + room - z_.avail_out);
      if (rc == Z_STREAM_ERROR) return ok_ = false;
    } while (z_.avail_in > 0 || (last && rc != Z_STREAM_END));
    return true;
  }

 private:
  std::string& out_;
  z_stream z_;
  bool ok_ = false;
};

}  // namespace

std::string deflate_raw(std::string_view data) {
  std::string out;
  Deflater d(out);
  d.feed(data.data(), data.size(), true);
  return out;
}

std::size_t ZipWriter::begin_entry(std::string name, std::uint16_t method, std::uint32_t external_attributes,
                                   std::uint16_t version_made_by) {
  // Worked out before the name is moved into the entry.
  const std::uint16_t flags = name_flags(name);
  entries_.push_back(Central{std::move(name), method, flags, 0, 0, 0, external_attributes, version_made_by,
                             position()});
  // The position was recorded before any header byte is appended, so the entry's offset is that of
  // its signature.
  const Central& e = entries_.back();
  put32(out_, kLocalSig);
  put16(out_, kVersionNeeded);
  put16(out_, e.flags);
  put16(out_, e.method);
  put16(out_, 0);  // time
  put16(out_, 0);  // date
  put32(out_, 0);  // crc, patched
  put32(out_, 0);  // compressed size, patched
  put32(out_, 0);  // size, patched
  put16(out_, static_cast<std::uint16_t>(std::min<std::size_t>(e.name.size(), 0xffff)));
  put16(out_, 0);  // extra
  out_.append(e.name);
  return entries_.size() - 1;
}

void ZipWriter::patch_sizes(std::size_t index, std::uint32_t crc, std::uint64_t compressed, std::uint64_t size) {
  Central& e = entries_[index];
  e.crc32 = crc;
  e.compressed_size = compressed;
  e.size = size;
  if (e.offset + kLocalHeaderSize > position()) return;
  // A flush sends everything held, so a header is either wholly in memory or wholly on the
  // descriptor. With 300000 bytes flushed and an offset of 300100, it starts at 100 and its CRC at
  // 114.
  if (e.offset >= flushed_) {
    const std::size_t at = e.offset - flushed_;
    set32(out_, at + 14, crc);
    set32(out_, at + 18, low32(compressed));
    set32(out_, at + 22, low32(size));
    return;
  }
  // The header already went out: the three fields are rewritten in place.
  std::string fields;
  put32(fields, crc);
  put32(fields, low32(compressed));
  put32(fields, low32(size));
  // pwrite leaves the file position alone, so later writes still continue at the end. Offsets
  // count from the start of the archive, so the archive must begin at byte 0 of the file.
  if (::pwrite(fd_, fields.data(), fields.size(), static_cast<off_t>(e.offset + 14)) !=
          static_cast<ssize_t>(fields.size()) &&
      !write_failed_) {
    write_failed_ = platform::errno_error("write zip", errno);
  }
}

Status ZipWriter::flush(bool all) {
  // Once a write has failed nothing more is sent, and each later call returns the first error.
  if (write_failed_) return tl::unexpected(*write_failed_);
  if (fd_ < 0 || (!all && out_.size() < kWriteChunk)) return {};
  std::string_view rest(out_);
  while (!rest.empty()) {
    const ssize_t n = ::write(fd_, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      write_failed_ = platform::errno_error("write zip", errno);
      return tl::unexpected(*write_failed_);
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // Both change together, which keeps position() the same across a flush.
  flushed_ += out_.size();
  out_.clear();
  return {};
}

// The zero CRC and sizes from begin_entry are already right for an entry without data, so nothing
// is patched.
void ZipWriter::add_folder(std::string name) { begin_entry(std::move(name), kMethodStored, 0, 0x0014); }

void ZipWriter::add_file(std::string name, std::string_view content) {
  const std::size_t i = begin_entry(std::move(name), kMethodDeflate, 0, 0x0014);
  const std::uint64_t start = position();
  Deflater d(out_);
  // There is no result to return here; append_directory reports the failure.
  if (!d.feed(content.data(), content.size(), true)) failed_ = true;
  const auto crc = ::crc32_z(0, reinterpret_cast<const Bytef*>(content.data()), content.size());
  // The difference of two positions is the compressed length.
  patch_sizes(i, static_cast<std::uint32_t>(crc), position() - start, content.size());
  (void)flush();
}

Status ZipWriter::add_file_from_fd(std::string name, int fd) {
  const std::size_t i = begin_entry(std::move(name), kMethodDeflate, 0, 0x0014);
  const std::uint64_t start = position();
  std::uint64_t size = 0;
  uLong crc = ::crc32(0, nullptr, 0);
  std::string buf(kWriteChunk, '\0');
  Deflater d(out_);
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(platform::errno_error("read " + entries_[i].name, errno));
    }
    crc = ::crc32_z(crc, reinterpret_cast<const Bytef*>(buf.data()), static_cast<std::size_t>(n));
    size += static_cast<std::uint64_t>(n);
    // End of file arrives as a read of zero bytes, and that empty last piece makes zlib write out
    // the rest of its stream.
    if (!d.feed(buf.data(), static_cast<std::size_t>(n), n == 0)) {
      failed_ = true;
      return fail("zip: deflate failed for " + entries_[i].name);
    }
    // May send this entry's header before its sizes are known; patch_sizes then rewrites it on the
    // descriptor.
    if (auto st = flush(); !st) return st;
    if (n == 0) break;
    // Asked only after the end-of-file test, so a file read to its end is not cancelled.
    if (stopped_ && stopped_()) return fail(ErrorKind::Cancelled, "context canceled");
  }
  patch_sizes(i, static_cast<std::uint32_t>(crc), position() - start, size);
  return flush();
}

void ZipWriter::add_raw(const RawEntry& entry) {
  const std::size_t i = begin_entry(entry.name, entry.method, entry.external_attributes, entry.version_made_by);
  out_.append(entry.data);
  // Only the compressed size is measured; the CRC and uncompressed size go in as the caller
  // declared them.
  patch_sizes(i, entry.crc32, entry.data.size(), entry.size);
  (void)flush();
}

Result<std::string> ZipWriter::finish() && {
  if (auto st = append_directory(); !st) return tl::unexpected(st.error());
  return std::move(out_);
}

Result<std::uint64_t> ZipWriter::finish_file() && {
  if (auto st = append_directory(); !st) return tl::unexpected(st.error());
  // Forced, because the tail of the archive is usually shorter than a chunk; afterwards flushed_
  // is the full size.
  if (auto st = flush(true); !st) return tl::unexpected(st.error());
  return flushed_;
}

Status ZipWriter::append_directory() {
  if (failed_) return fail("zip: deflate failed");
  if (write_failed_) return tl::unexpected(*write_failed_);
  const std::uint64_t dir_offset = position();
  for (const Central& e : entries_) {
    put32(out_, kCentralSig);
    put16(out_, e.version_made_by);
    put16(out_, kVersionNeeded);
    put16(out_, e.flags);
    put16(out_, e.method);
    put16(out_, 0);  // time
    put16(out_, 0);  // date
    put32(out_, e.crc32);
    put32(out_, low32(e.compressed_size));
    put32(out_, low32(e.size));
    put16(out_, static_cast<std::uint16_t>(std::min<std::size_t>(e.name.size(), 0xffff)));
    put16(out_, 0);  // extra
    put16(out_, 0);  // comment
    put16(out_, 0);  // disk
    put16(out_, 0);  // internal attributes
    put32(out_, e.external_attributes);
    put32(out_, low32(e.offset));
    out_.append(e.name);
    if (auto st = flush(); !st) return st;
  }
  const std::uint64_t dir_size = position() - dir_offset;
  constexpr auto k32 = std::numeric_limits<std::uint32_t>::max();
  // Tested after the directory is appended, so its bytes count too. Passing means the entry count,
  // directory offset and directory size below fit their fields: 65535 entries pass, 65536 do not.
  // On a descriptor, earlier bytes may already be written when this refuses.
  const bool too_big = entries_.size() > 0xffff || position() > k32 ||
                       std::any_of(entries_.begin(), entries_.end(), [](const Central& e) {
                         return e.size > k32 || e.compressed_size > k32 || e.name.size() > 0xffff;
                       });
  if (too_big) return fail("zip: archive too large");
  put32(out_, kEndSig);
  put16(out_, 0);  // this disk
  put16(out_, 0);  // directory's disk
  put16(out_, static_cast<std::uint16_t>(entries_.size()));
  put16(out_, static_cast<std::uint16_t>(entries_.size()));
  put32(out_, static_cast<std::uint32_t>(dir_size));
  put32(out_, static_cast<std::uint32_t>(dir_offset));
  put16(out_, 0);  // comment
  return {};
}

}  // namespace orbana::packagefs
