/*
 * Packs a folder tree into a zip archive and unpacks one under fixed limits. Packing runs through
 * pack, which walks the tree and feeds a ZipWriter that collects in memory or writes to a
 * descriptor. Unpacking pulls entries one by one from a ZipReader, checks each one's count, sizes,
 * name and kind, and only then lets it touch the disk through the fs_ops helpers. check_packable
 * walks a tree in the same way but only counts, so a caller can learn beforehand that the result
 * would be refused.
 */
#include "service/packagefs/zip.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <sstream>

#include "base/utf8.h"
#include "platform/paths.h"
#include "service/packagefs/archive.h"
#include "service/packagefs/fs_ops.h"
#include "service/packagefs/zip_reader.h"
#include "service/packagefs/zip_writer.h"

namespace orbana::packagefs {

namespace {

namespace pp = platform::posixpath;

// Recurses depth first: `dir` is the path on disk and `rel` the name inside the archive, empty at
// the root so that top-level names get no leading slash. The listing is complete and its
// descriptors closed before the recursion, so depth costs no open folders.
Status pack_folder(ZipWriter& w, const std::string& dir, const std::string& rel, const ZipOptions& options) {
  auto entries = detail::list_dir(dir);
  if (!entries) return tl::unexpected(entries.error());
  for (const auto& e : *entries) {
    if (options.stopped && options.stopped()) return fail(ErrorKind::Cancelled, "context canceled");
    const std::string path = dir + "/" + e.name;
    const std::string name = rel.empty() ? e.name : rel + "/" + e.name;
    if (S_ISDIR(e.st.st_mode)) {
      // The trailing slash is what marks a folder for ZipEntry::is_folder, since the writer leaves
      // the attributes zero.
      w.add_folder(name + "/");
      if (auto st = pack_folder(w, path, name, options); !st) return st;
    } else if (S_ISREG(e.st.st_mode)) {
      // The listing saw a regular file; O_NOFOLLOW makes the open fail if a link has taken its
      // place since.
      platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
      if (!fd) return tl::unexpected(platform::errno_error("open " + path, errno));
      if (auto st = w.add_file_from_fd(name, fd.get()); !st) return st;
    } else if (options.on_skipped) {
      // Links and special files never go into a package.
      options.on_skipped(path);
    }
  }
  return {};
}

// substr clamps its length, so an `s` shorter than `p` compares unequal instead of throwing.
bool has_prefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

std::string parent_of(std::string_view rel) {
  const auto slash = rel.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(rel.substr(0, slash));
}

std::string leaf_of(std::string_view rel) {
  const auto slash = rel.rfind('/');
  return std::string(slash == std::string_view::npos ? rel : rel.substr(slash + 1));
}

// The entry's name as an error text shows it.
std::string shown_name(std::string_view name) {
  constexpr std::size_t kShown = 200;
  if (name.size() <= kShown) return std::string(name);
  return std::string(cut_utf8(name, kShown)) + "...";
}

Error traversal(const std::string& name) { return Error(ErrorKind::Invalid, "检测到路径遍历攻击: " + name); }

// Unpacks one file: "a/b/c.txt" makes and opens a/b, then creates c.txt inside that descriptor.
// The entry's headers are checked before the file is created, so an encrypted or unsupported entry
// leaves no empty file, though its parent folders stay.
Status extract_file(const ZipReader& reader, const ZipEntry& e, const std::string& base, const std::string& rel) {
  auto dir = detail::open_dirs(base, parent_of(rel));
  if (!dir) return fail_wrap("创建父目录失败", dir.error());
  if (auto st = reader.open_entry(e); !st) return fail_wrap("打开 ZIP 条目失败", st.error());
  const std::string shown = base + "/" + rel;
  auto fd = detail::create_file_at(dir->get(), leaf_of(rel), shown);
  if (!fd) return fail_wrap("创建目标文件失败", fd.error());
  // A failed write comes back through read_entry, which stops at the first error from the sink.
  auto st = reader.read_entry(e, [&](std::string_view chunk) { return detail::write_all(fd->get(), chunk, shown); });
  if (!st) return fail_wrap("解压文件失败", st.error());
  return {};
}

}  // namespace

Status check_entry_path(std::string_view path) {
  if (path.size() > kMaxEntryPathBytes) {
    return fail(ErrorKind::Invalid, "文件 " + shown_name(path) + " 路径长度超过限制 (最大 " +
                                        std::to_string(kMaxEntryPathBytes) + " 字节)");
  }
  std::size_t depth = 0;
  bool in_part = false;
  // Counts the starts of parts, not separators, so doubled, leading and trailing ones add nothing:
  // "/a//b\c/" has depth 3. "." and ".." count as parts because the name is not cleaned yet.
  for (const char c : path) {
    const bool sep = c == '/' || c == '\\';
    if (!sep && !in_part) ++depth;
    in_part = !sep;
  }
  if (depth > kMaxEntryDepth) {
    return fail(ErrorKind::Invalid, "文件 " + shown_name(path) + " 路径层级超过限制 (最大 " +
                                        std::to_string(kMaxEntryDepth) + " 层)");
  }
  return {};
}

Status check_entry(const ZipEntry& entry) {
  if (auto st = check_entry_path(entry.name); !st) return st;
  if (entry.is_special()) return fail(ErrorKind::Invalid, "文件 " + shown_name(entry.name) + " 不是普通文件或目录");
  return {};
}

namespace {

Status pack(ZipWriter& w, const std::string& root, const ZipOptions& options) {
  struct stat st;
  // lstat, not stat: a root that is itself a link falls through to the end and gives an archive
  // without entries.
  if (::lstat(root.c_str(), &st) != 0) return tl::unexpected(platform::errno_error("lstat " + root, errno));
  if (S_ISDIR(st.st_mode)) {
    if (options.root_entry) w.add_folder("./");
    return pack_folder(w, root, "", options);
  }
  if (S_ISREG(st.st_mode)) {
    platform::UniqueFd fd(::open(root.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return tl::unexpected(platform::errno_error("open " + root, errno));
    // A root that is a single file is stored under the name ".", as there is no folder for its
    // name to be relative to.
    return w.add_file_from_fd(".", fd.get());
  }
  return {};
}

}  // namespace

namespace {

struct TreeTally {
  std::uint64_t entries = 0;
  std::uint64_t bytes = 0;
};

// Adds up what pack_folder would store, skipping the same links and special files. The tally is
// shared by the whole recursion, so the entry limit covers the tree and not each folder.
Status tally_folder(const std::string& dir, const std::string& rel, TreeTally& tally) {
  auto entries = detail::list_dir(dir);
  if (!entries) return tl::unexpected(entries.error());
  for (const auto& e : *entries) {
    const bool folder = S_ISDIR(e.st.st_mode);
    if (!folder && !S_ISREG(e.st.st_mode)) continue;
    const std::string name = rel.empty() ? e.name : rel + "/" + e.name;
    // Counted before descending: the 1000th entry passes and the 1001st ends the walk, whether it
    // is a folder or a file.
    if (++tally.entries > kMaxZipEntries) {
      return fail(ErrorKind::Invalid, "ZIP 文件数量超过限制 (最大 " + std::to_string(kMaxZipEntries) + " 个文件)");
    }
    if (folder) {
      if (auto st = tally_folder(dir + "/" + e.name, name, tally); !st) return st;
      continue;
    }
    const auto size = static_cast<std::uint64_t>(e.st.st_size);
    if (size > kMaxEntrySize) {
      return fail(ErrorKind::Invalid,
                  "文件 " + name + " 超过大小限制 (最大 " + std::to_string(kMaxEntrySize >> 20) + " MB)");
    }
    tally.bytes += size;
  }
  return {};
}

}  // namespace

Status check_packable(const std::string& root) {
  TreeTally tally;
  if (auto st = tally_folder(root, "", tally); !st) return st;
  // The total only: the ratio is the archive's, checked when it is read.
  return archive::check_unpacked_size(tally.bytes, tally.bytes);
}

Result<std::string> create_zip(const std::string& root, const ZipOptions& options) {
  ZipWriter w;
  if (auto st = pack(w, root, options); !st) return tl::unexpected(st.error());
  return std::move(w).finish();
}

Result<std::uint64_t> write_zip(const std::string& root, int fd, const ZipOptions& options) {
  // The stop callback goes to the writer too, because pack_folder asks it only between entries and
  // one large file could otherwise run to its end.
  ZipWriter w(fd, options.stopped);
  if (auto st = pack(w, root, options); !st) return tl::unexpected(st.error());
  return std::move(w).finish_file();
}

Result<ZipFile> write_zip_to_temp(const std::string& root, const std::string& dir, std::string_view prefix,
                                  const ZipOptions& options) {
  std::string name = dir + "/" + std::string(prefix) + "XXXXXX";
  // mkostemp replaces the six X in place, so `name` then holds the real path that unlink removes.
  // From there the descriptor alone keeps the file alive, and a failed write_zip leaves nothing
  // behind in `dir`.
  platform::UniqueFd fd(::mkostemp(name.data(), O_CLOEXEC));
  if (!fd) return tl::unexpected(platform::errno_error("mkstemp " + name, errno));
  ::unlink(name.c_str());
  auto size = write_zip(root, fd.get(), options);
  if (!size) return tl::unexpected(size.error());
  return ZipFile{std::move(fd), *size};
}

Status extract_zip(const ZipSource& archive, const std::string& target) {
  auto reader = ZipReader::open(archive);
  if (!reader) return tl::unexpected(reader.error());
  const std::string base = pp::clean(target);
  // The slash at the end keeps a sibling from matching: with base "/t", the path "/tx/a" does not
  // start with "/t/". For base "/" a second slash would make a prefix that no cleaned path has.
  const std::string prefix = base == "/" ? base : base + "/";
  std::uint64_t count = 0;
  std::uint64_t total = 0;
  for (;;) {
    auto next = reader->next();
    if (!next) return tl::unexpected(next.error());
    if (!*next) break;
    const ZipEntry& e = **next;
    // Counts the entries actually read rather than relying on the number the archive states.
    if (++count > kMaxZipEntries) {
      return fail(ErrorKind::Invalid, "ZIP 文件数量超过限制 (最大 " + std::to_string(kMaxZipEntries) + " 个文件)");
    }
    if (e.size > kMaxEntrySize) {
      return fail(ErrorKind::Invalid,
                  "文件 " + e.name + " 超过大小限制 (最大 " + std::to_string(kMaxEntrySize >> 20) + " MB)");
    }
    // Cannot overflow: at most 1000 entries of at most 100 MB each reach this sum. Declared sizes
    // are enough here because read_entry refuses data that goes past them.
    total += e.size;
    if (total > kMaxTotalSize) {
      return fail(ErrorKind::Invalid, "ZIP 解压总大小超过限制 (最大 " + std::to_string(kMaxTotalSize >> 20) + " MB)");
    }
    if (auto st = check_entry(e); !st) return st;
    // A NUL would end the name early in the system calls, so the path opened would differ from the
    // one checked.
    if (e.name.find('\0') != std::string::npos) return tl::unexpected(traversal(e.name));
    std::string name = e.name;
    std::replace(name.begin(), name.end(), '\\', '/');
    // Cleaning comes after the backslashes are turned, so "..\x" is resolved like "../x": with
    // base "/t" both become "/x" and fail the prefix test.
    const std::string full = pp::clean(base + "/" + name);
    if (full != base && !has_prefix(full, prefix)) return tl::unexpected(traversal(e.name));
    // Empty for an entry that names the target itself, such as "./"; open_dirs then just makes and
    // opens the base.
    const std::string rel = full == base ? std::string() : full.substr(prefix.size());
    if (e.is_folder()) {
      if (auto dir = detail::open_dirs(base, rel); !dir) return fail_wrap("创建目录失败", dir.error());
    } else if (auto st = extract_file(*reader, e, base, rel); !st) {
      return st;
    }
  }
  // An archive without entries still leaves its target behind.
  if (count == 0) {
    if (auto dir = detail::open_dirs(base, ""); !dir) return fail_wrap("创建目录失败", dir.error());
  }
  return {};
}

Status extract_zip(std::istream& archive, const std::string& target) {
  std::string bytes{std::istreambuf_iterator<char>(archive), std::istreambuf_iterator<char>()};
  if (archive.bad()) return fail("read archive: stream error");
  return extract_zip(ZipSource(bytes), target);
}

}  // namespace orbana::packagefs
