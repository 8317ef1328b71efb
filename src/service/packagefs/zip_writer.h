#pragma once
// The zip writer under create_zip, open for callers that need entries
// exactly as they say (tests build archives with false sizes or CRCs, odd
// names and attributes through add_raw).
//
//   ZipWriter w;
//   w.add_folder("./");
//   w.add_file("a.txt", "hello");
//   auto bytes = std::move(w).finish();
//
// Given a file descriptor, the writer sends the archive there as it goes,
// holding no more than a piece of it (the same bytes, local sizes patched
// in place with pwrite, so the descriptor must be a regular file).
//
// Every entry gets version made by 0x0014, version needed 20, MS-DOS date
// and time zero, and the UTF-8 flag when its name holds a byte above 0x7f.
// No zip64: an archive past 65535 entries or 4 GiB fails at finish. Not
// thread-safe; one writer per archive.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orbana::packagefs {

inline constexpr std::uint16_t kMethodStored = 0;
inline constexpr std::uint16_t kMethodDeflate = 8;

// One entry as it goes into the archive, nothing checked or computed.
struct RawEntry {
  std::string name{};
  std::uint16_t method = kMethodStored;
  std::string data{};            // the bytes as stored (compressed for Deflate)
  std::uint32_t crc32 = 0;
  std::uint64_t size = 0;        // declared uncompressed size
  std::uint32_t external_attributes = 0;
  std::uint16_t version_made_by = 0x0014;
};

class ZipWriter {
 public:
  // The archive in memory, for finish().
  ZipWriter() = default;
  // The archive written to `fd` (not closed here), for finish_file().
  // `stopped`, when set, is asked between pieces of a file's data; once it
  // says true the file's entry fails Cancelled.
  explicit ZipWriter(int fd, std::function<bool()> stopped = {}) : fd_(fd), stopped_(std::move(stopped)) {}

  // A stored entry with no data; `name` should end in "/".
  void add_folder(std::string name);
  // A Deflate entry holding `content`.
  void add_file(std::string name, std::string_view content);
  // A Deflate entry holding everything read from `fd` (not closed here);
  // a read failure is returned with its errno text.
  Status add_file_from_fd(std::string name, int fd);
  void add_raw(const RawEntry& entry);

  // The archive: local entries, central directory, end record. Fails when
  // an entry could not be compressed or the archive needs zip64.
  Result<std::string> finish() &&;
  // The same for a writer on a descriptor: the archive's size in bytes,
  // once all of it was written; a write failure is returned with its errno
  // text.
  Result<std::uint64_t> finish_file() &&;

 private:
  struct Central {
    std::string name;
    std::uint16_t method;
    std::uint16_t flags;
    std::uint32_t crc32;
    std::uint64_t compressed_size;
    std::uint64_t size;
    std::uint32_t external_attributes;
    std::uint16_t version_made_by;
    std::uint64_t offset;
  };

  // Writes the local header with zero sizes and returns its index in
  // entries_; patch_sizes fills them in once the data is written.
  std::size_t begin_entry(std::string name, std::uint16_t method, std::uint32_t external_attributes,
                          std::uint16_t version_made_by);
  void patch_sizes(std::size_t index, std::uint32_t crc, std::uint64_t compressed, std::uint64_t size);
  // Where the next byte of the archive goes.
  std::uint64_t position() const { return flushed_ + out_.size(); }
  // Sends what is held to the descriptor once it passes a piece (all of it
  // with `all`); nothing without a descriptor.
  Status flush(bool all = false);
  // The central directory and end record after the entries.
  Status append_directory();

  int fd_ = -1;
  std::function<bool()> stopped_{};
  std::uint64_t flushed_ = 0;  // bytes already on the descriptor
  std::string out_;            // the bytes after them
  std::vector<Central> entries_;
  bool failed_ = false;  // an entry's data could not be compressed
  std::optional<Error> write_failed_{};
};

// Raw Deflate (no zlib or gzip wrapper) of `data` at the default level.
std::string deflate_raw(std::string_view data);

}  // namespace orbana::packagefs
