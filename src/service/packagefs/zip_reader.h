#pragma once
// The zip reader under extract_zip: walks the central directory one entry
// at a time and inflates an entry's data in chunks, held to its declared
// size and CRC. Every offset and length read from the archive is checked
// against its size, so a damaged or hostile archive fails with an error,
// never reads out of bounds. The reader borrows its source (the bytes, or
// the open file); it must outlive the reader.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orbana::packagefs {

// An archive's bytes: a buffer in memory, or a regular file read a piece at
// a time, so an archive on disk is never held whole. Copies borrow the
// same bytes or descriptor.
class ZipSource {
 public:
  // Implicit: every reader of bytes in memory passes them as they are.
  ZipSource(std::string_view bytes) : bytes_(bytes), size_(bytes.size()) {}  // NOLINT
  ZipSource(const std::string& bytes) : ZipSource(std::string_view(bytes)) {}  // NOLINT
  // The file open at `fd`, at the size it has now.
  static Result<ZipSource> file(int fd);

  std::uint64_t size() const { return size_; }
  bool in_memory() const { return fd_ < 0; }
  // Bytes [at, at + n), which must lie inside: from memory a view of them,
  // from a file read into `scratch` and a view of that. A file that
  // shrank underneath fails Invalid.
  Result<std::string_view> read(std::uint64_t at, std::size_t n, std::string& scratch) const;

 private:
  ZipSource(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  std::string_view bytes_{};
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

// The largest central directory read from a file: far above what 1000
// entries with bounded names need, far below what would be worth holding.
inline constexpr std::uint64_t kMaxFileDirectoryBytes = 16ull << 20;

struct ZipEntry {
  std::string name{};  // raw bytes as the archive holds them
  std::uint16_t version_made_by = 0;
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint16_t dos_time = 0;
  std::uint16_t dos_date = 0;
  std::uint32_t crc32 = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t size = 0;  // declared uncompressed size (zip64 where present)
  std::uint32_t external_attributes = 0;
  std::uint64_t local_offset = 0;

  // The name ends in "/" or "\", or the attributes of its maker's system
  // mark a folder.
  bool is_folder() const;
  // The Unix mode in the attributes names a symbolic link, a pipe, a device
  // or a socket: nothing an unpacked file may stand for.
  bool is_special() const;
};

class ZipReader {
 public:
  // Finds the end record (zip64 too); "zip: not a valid zip file" when
  // there is none. From a file the central directory is read into memory
  // (at most kMaxFileDirectoryBytes) and entry data a piece at a time.
  static Result<ZipReader> open(const ZipSource& archive);

  // The number of entries the end record announces.
  std::uint64_t entry_count() const { return count_; }
  // The next central directory entry, or none after the last.
  Result<std::optional<ZipEntry>> next();

  // Hands the entry's uncompressed data to `sink` in chunks. Fails on an
  // unknown method or encryption (before any data), data longer or shorter
  // than `entry.size`, a CRC mismatch, or a broken stream. A sink failure
  // ends the call with that failure.
  using Sink = std::function<Status(std::string_view chunk)>;
  // Checks that the entry's data can be read at all: the local header,
  // the method, no encryption.
  Status open_entry(const ZipEntry& entry) const;
  Status read_entry(const ZipEntry& entry, const Sink& sink) const;

 private:
  ZipReader(ZipSource source, std::string dir, std::uint64_t dir_offset, std::uint64_t dir_size, std::uint64_t count)
      : source_(source), dir_owned_(std::move(dir)), dir_offset_(dir_offset), dir_size_(dir_size), count_(count) {}

  // The central directory: a view of the source's bytes, or the copy read
  // from its file.
  std::string_view dir() const;
  // Where the entry's stored data starts in the archive, its method and
  // flags checked.
  Result<std::uint64_t> entry_data(const ZipEntry& entry) const;

  ZipSource source_;
  std::string dir_owned_;
  std::uint64_t dir_offset_;
  std::uint64_t dir_size_;
  std::uint64_t count_;
  std::uint64_t pos_ = 0;  // within the directory
  std::uint64_t read_ = 0;
};

}  // namespace orbana::packagefs
