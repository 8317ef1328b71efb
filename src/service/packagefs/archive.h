#pragma once
// Zip archives from outside as every road unpacks them (skill uploads and
// imports, settings uploads, team and asset package imports, package
// syncs), on the package reader: the limits checked over the whole central
// directory before any entry is written, and a skill archive's entries
// written below a skill folder with its root folder's prefix removed.
//
// Entry names take "\" as a separator too. An entry whose name, once
// cleaned, is absolute, starts with a drive prefix ("C:"), holds a NUL byte
// or climbs out through ".." fails the archive (Invalid "检测到路径遍历攻击:
// <name>"), as every other road an archive takes refuses it. Folders are
// made without following symbolic links and files never replace a link, so
// no entry lands outside the destination.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "service/packagefs/zip_reader.h"

namespace orbana::packagefs::archive {

// What one archive may unpack to, on the sizes its directory declares (the
// reader holds every entry's data to its declared size): at most
// kMaxUnpackedBytes in all and, past kUnpackRatioFloor, at most
// kMaxUnpackRatio times the archive's own size, so a few hundred kilobytes
// of zeros cannot write hundreds of megabytes.
inline constexpr std::uint64_t kMaxUnpackedBytes = 200ull << 20;
inline constexpr std::uint64_t kMaxUnpackRatio = 100;
inline constexpr std::uint64_t kUnpackRatioFloor = 1ull << 20;

// Invalid "解压后总大小超过限制 (最大 200 MB)" or "解压后大小超过压缩包的 100
// 倍" when `declared` bytes unpacked from `archive_size` bytes break the
// bounds above.
Status check_unpacked_size(std::uint64_t declared, std::uint64_t archive_size);

// Every central directory entry in archive order, once the whole directory
// is within the package limits (1000 entries, 100 MB an entry, 500 MB in
// all, as declared), check_unpacked_size and packagefs::check_entry. Fails
// with the reader's text or the limit's text, kind Invalid.
Result<std::vector<packagefs::ZipEntry>> checked_entries(const packagefs::ZipSource& archive);

// The entry's data in memory.
Result<std::string> read(const packagefs::ZipReader& reader, const packagefs::ZipEntry& entry);

// The last "/"-separated part of the name.
std::string_view base_name(std::string_view name);

// The name below the destination: without the root folder's prefix (when
// `root` is set and the name starts with it and "/"), "\" read as "/",
// cleaned. nullopt for a name that is empty after that or not local.
std::optional<std::string> local_name(std::string_view name, const std::string& root);

// A failed write: the step that failed and its cause.
struct WriteFailure {
  std::string_view step;  // "创建子目录失败", "解压文件失败", "创建文件失败", "写入文件失败"
  Error cause;
};

// Writes every file entry below `dest` (which must exist) in archive order,
// each through local_name (a name empty there is passed over, one not local
// fails the walk); files are created or truncated 0666, folders 0755. The
// first failure ends the walk and leaves what was written. A failure the
// archive's own bytes cause (a name leading out, data that breaks its
// declared size or checksum) is Invalid.
std::optional<WriteFailure> write_entries(const packagefs::ZipSource& archive, const std::vector<packagefs::ZipEntry>& entries,
                                          const std::string& dest, const std::string& root);

}  // namespace orbana::packagefs::archive
