#pragma once
// Zip archives for packages, both ways: made in memory or into a file,
// unpacked from memory.
//
//   auto bytes = packagefs::create_zip("/tmp/team-package-export-123");
//   if (!bytes) return fail_wrap("创建 ZIP 失败", bytes.error());
//   if (auto st = packagefs::extract_zip(*bytes, "/tmp/asset-package-import-456"); !st) ...
//
// create_zip writes one fixed layout, so the same tree always gives the same
// bytes: the root entry "./" first, then a depth-first walk with each
// folder's entries in ascending byte order, a folder's entry before its
// contents. Folders are stored without data, files Deflate-compressed; the
// MS-DOS date and time and the external attributes are zero, version made by
// is 0x0014 (MS-DOS, 2.0), and only names with non-ASCII bytes carry the
// UTF-8 flag. Symbolic links and special files in the tree are left out.
//
// extract_zip takes any archive of stored or Deflate entries (zip64 sizes
// included) and holds it to the limits below, on the bytes that reach disk:
// an entry's data stops at its declared size, and data that is longer,
// shorter or fails its CRC-32 fails the call. Entry names are taken with "\"
// as a separator too; after cleaning, every entry must land inside the
// target folder ("/x.txt" lands at target/x.txt, "a/../x.txt" at
// target/x.txt, "../x.txt" and "..\x.txt" are refused), and a name holding a
// NUL byte is refused. Folders are made without following symbolic links,
// and nothing is ever made a link, so no entry can write outside the target
// even when the target already holds links. What was written before a
// failure stays: callers extract into a fresh folder of their own.
//
// Both functions hold no state; concurrent calls on different folders are
// safe.

#include <cstdint>
#include <functional>
#include <istream>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/pipe.h"
#include "service/packagefs/zip_reader.h"

namespace orbana::packagefs {

inline constexpr std::uint64_t kMaxZipEntries = 1000;
inline constexpr std::uint64_t kMaxEntrySize = 104857600;     // 100 MB, per entry, declared
inline constexpr std::uint64_t kMaxTotalSize = 524288000;     // 500 MB, all entries, declared
// An entry's name: at most this many "/"- or "\"-separated parts and this
// many bytes. Every part is a folder to make and hold while writing below
// it, so an archive of a few kilobytes cannot ask for thousands of them.
inline constexpr std::size_t kMaxEntryDepth = 64;
inline constexpr std::size_t kMaxEntryPathBytes = 1024;

// The entry within the bounds on its name and of a kind that can be
// unpacked: "文件 <name> 路径层级超过限制 (最大 64 层)", "文件 <name> 路径长度超过
// 限制 (最大 1024 字节)" or "文件 <name> 不是普通文件或目录" (a symbolic link,
// pipe, device or socket), kind Invalid. A long name is shown cut to its
// first 200 bytes and "...".
Status check_entry(const ZipEntry& entry);
// The same bounds on a path below an unpacked or copied tree ("a/b/c").
Status check_entry_path(std::string_view path);

struct ZipOptions {
  // The "./" entry for `root` itself, first in the archive.
  bool root_entry = true;
  // Told the path of each symbolic link or special file left out.
  std::function<void(const std::string& path)> on_skipped{};
  // Asked before each entry and between pieces of a file: once true, the
  // archive fails Cancelled "context canceled" (a client that went away).
  std::function<bool()> stopped{};
};

// The archive of everything under `root`. A failure to read the tree is
// returned with the cause's own text.
Result<std::string> create_zip(const std::string& root, const ZipOptions& options = {});
// The same archive written to `fd`, a regular file open for writing at its
// start, holding a piece of it at a time whatever the tree's size; its
// size in bytes. A failed write fails with its errno text.
Result<std::uint64_t> write_zip(const std::string& root, int fd, const ZipOptions& options = {});

// The archive of `root` (write_zip's) in a temporary file of `dir` that no
// folder names any more, so it is gone once the descriptor closes, whoever
// closes it; the name is made from `dir`/`prefix` and a unique suffix.
struct ZipFile {
  platform::UniqueFd file;
  std::uint64_t size = 0;
};
Result<ZipFile> write_zip_to_temp(const std::string& root, const std::string& dir, std::string_view prefix,
                                  const ZipOptions& options = {});

// Fails, without writing anything, when an archive of the tree under
// `root` (links and special files left out, no root entry) would break the
// limits its unpacking is held to: more than kMaxZipEntries entries or a
// file over kMaxEntrySize (the texts of extract_zip), or more in all than
// archive::check_unpacked_size allows (its text). Stops walking at the
// entry limit, so a huge tree costs no more than that.
Status check_packable(const std::string& root);

// Unpacks `archive` into `target` (created when missing). Failures carry the
// texts "ZIP 文件数量超过限制 (最大 1000 个文件)", "文件 <name> 超过大小限制
// (最大 100 MB)", "ZIP 解压总大小超过限制 (最大 500 MB)", those of check_entry,
// "检测到路径遍历攻击:
// <name>", "创建目录失败: ...", "创建父目录失败: ...", "打开 ZIP 条目失败: ...",
// "创建目标文件失败: ..." and "解压文件失败: ..."; an archive that cannot be
// read at all fails with the reader's own text.
Status extract_zip(const ZipSource& archive, const std::string& target);
// Reads the stream to its end first.
Status extract_zip(std::istream& archive, const std::string& target);

}  // namespace orbana::packagefs
