#pragma once
// The zip reader under extract_zip: walks the central directory one entry
// at a time and inflates an entry's data in chunks, held to its declared
// size and CRC. Every offset and length read from the archive is checked
// against the buffer, so a damaged or hostile archive fails with an error,
// never reads out of bounds. The reader borrows the archive's bytes; they
// must outlive it.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orbana::packagefs {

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
  // there is none.
  static Result<ZipReader> open(std::string_view archive);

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
  ZipReader(std::string_view data, std::uint64_t dir_offset, std::uint64_t dir_size, std::uint64_t count)
      : data_(data), pos_(dir_offset), dir_end_(dir_offset + dir_size), count_(count) {}

  Result<std::string_view> entry_data(const ZipEntry& entry) const;

  std::string_view data_;
  std::uint64_t pos_;
  std::uint64_t dir_end_;
  std::uint64_t count_;
  std::uint64_t read_ = 0;
};

}  // namespace orbana::packagefs
