/*
 * Unpacks a zip archive in two passes: checked_entries walks the central directory and judges what
 * it declares before anything is written, then write_entries opens the same source again and
 * writes the entries it is handed. The writing pass applies no size or count limit of its own, so
 * its list has to come from the first pass. Each name goes through local_name, which gives a
 * relative path or refuses it.
 */
#include "service/packagefs/archive.h"

#include <algorithm>
#include <cctype>

#include "platform/paths.h"
#include "service/packagefs/fs_ops.h"
#include "service/packagefs/zip.h"

namespace orbana::packagefs::archive {

namespace pp = platform::posixpath;

Status check_unpacked_size(std::uint64_t declared, std::uint64_t archive_size) {
  if (declared > kMaxUnpackedBytes) {
    return fail(ErrorKind::Invalid, "解压后总大小超过限制 (最大 " + std::to_string(kMaxUnpackedBytes >> 20) + " MB)");
  }
  // Dividing instead of multiplying keeps the comparison from overflowing. The division rounds
  // down: for an archive of 20000 bytes, 2000099 declared bytes give 20000 and pass, 2000100 give
  // 20001 and fail.
  if (declared > kUnpackRatioFloor && declared / kMaxUnpackRatio > archive_size) {
    return fail(ErrorKind::Invalid, "解压后大小超过压缩包的 " + std::to_string(kMaxUnpackRatio) + " 倍");
  }
  return {};
}

Result<std::vector<packagefs::ZipEntry>> checked_entries(const packagefs::ZipSource& archive) {
  auto reader = packagefs::ZipReader::open(archive);
  if (!reader) return tl::unexpected(reader.error());
  const std::string too_many =
      "ZIP 文件数量超过限制 (最大 " + std::to_string(packagefs::kMaxZipEntries) + " 个文件)";
  if (reader->entry_count() > packagefs::kMaxZipEntries) return fail(ErrorKind::Invalid, too_many);
  std::vector<packagefs::ZipEntry> out;
  std::uint64_t total = 0;
  for (;;) {
    auto next = reader->next();
    if (!next) return tl::unexpected(next.error());
    if (!*next) break;
    const auto& e = **next;
    if (out.size() >= packagefs::kMaxZipEntries) return fail(ErrorKind::Invalid, too_many);
    if (e.size > packagefs::kMaxEntrySize) {
      return fail(ErrorKind::Invalid, "文件 " + e.name + " 超过大小限制 (最大 " +
                                          std::to_string(packagefs::kMaxEntrySize >> 20) + " MB)");
    }
    total += e.size;
    if (total > packagefs::kMaxTotalSize) {
      return fail(ErrorKind::Invalid,
                  "ZIP 解压总大小超过限制 (最大 " + std::to_string(packagefs::kMaxTotalSize >> 20) + " MB)");
    }
    if (auto st = packagefs::check_entry(e); !st) return tl::unexpected(st.error());
    // Moves the entry that e refers to, so nothing may read e after this.
    out.push_back(std::move(**next));
  }
  if (auto st = check_unpacked_size(total, archive.size()); !st) return tl::unexpected(st.error());
  return out;
}

Result<std::string> read(const packagefs::ZipReader& reader, const packagefs::ZipEntry& entry) {
  std::string data;
  // The declared size is capped here so that a huge one does not reserve memory before a byte is
  // read.
  data.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(entry.size, packagefs::kMaxEntrySize)));
  auto st = reader.read_entry(entry, [&](std::string_view chunk) -> Status {
    data.append(chunk);
    return {};
  });
  if (!st) return tl::unexpected(st.error());
  return data;
}

std::string_view base_name(std::string_view name) {
  const auto slash = name.rfind('/');
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

namespace {

// The name without the root folder's prefix, when it has it.
std::string_view below_root(std::string_view name, const std::string& root) {
  // The length test comes first so that name[root.size()] exists. With root "pkg", "pkg/a" becomes
  // "a" and "pkg/" becomes empty, while "pkgs/a" and a bare "pkg" stay whole.
  if (!root.empty() && name.size() > root.size() && name.substr(0, root.size()) == root &&
      name[root.size()] == '/') {
    name.remove_prefix(root.size() + 1);
  }
  return name;
}

}  // namespace

std::optional<std::string> local_name(std::string_view name, const std::string& root) {
  name = below_root(name, root);
  if (name.empty() || name.find('\0') != std::string_view::npos) return std::nullopt;
  std::string n(name);
  // Runs before the tests below so that a leading "\" counts as absolute, yet after the prefix is
  // cut, so a root name followed by "\" stays as a folder.
  std::replace(n.begin(), n.end(), '\\', '/');
  if (n.front() == '/') return std::nullopt;
  if (n.size() >= 2 && n[1] == ':' && std::isalpha(static_cast<unsigned char>(n[0]))) return std::nullopt;
  std::string cleaned = pp::clean(n);
  if (cleaned == "." || cleaned == ".." || cleaned.rfind("../", 0) == 0) return std::nullopt;
  return cleaned;
}

namespace {

std::pair<std::string, std::string> split_parent(const std::string& rel) {
  const auto slash = rel.rfind('/');
  if (slash == std::string::npos) return {std::string(), rel};
  return {rel.substr(0, slash), rel.substr(slash + 1)};
}

}  // namespace

std::optional<WriteFailure> write_entries(const packagefs::ZipSource& archive,
                                          const std::vector<packagefs::ZipEntry>& list, const std::string& dest,
                                          const std::string& root) {
  auto reader = packagefs::ZipReader::open(archive);
  if (!reader) return WriteFailure{"解压文件失败", reader.error()};
  for (const auto& e : list) {
    // Folder entries are skipped, so an empty folder in the archive is not made; parents come from
    // the files' names.
    if (e.is_folder()) continue;
    auto rel = local_name(e.name, root);
    // nullopt stands for both an empty name and a refused one; this test passes over only the
    // empty one.
    if (!rel && below_root(e.name, root).empty()) continue;
    if (!rel) return WriteFailure{"解压文件失败", Error(ErrorKind::Invalid, "检测到路径遍历攻击: " + e.name)};
    const auto [parent, leaf] = split_parent(*rel);
    auto dir = packagefs::detail::open_dirs(dest, parent);
    if (!dir) return WriteFailure{"创建子目录失败", dir.error()};
    // Opened before the target is created, so an entry that fails here neither leaves an empty
    // file nor truncates an existing one.
    if (auto st = reader->open_entry(e); !st) return WriteFailure{"解压文件失败", st.error()};
    const std::string shown = dest + "/" + *rel;
    auto fd = packagefs::detail::create_file_at(dir->get(), leaf, shown);
    if (!fd) return WriteFailure{"创建文件失败", fd.error()};
    auto st = reader->read_entry(
        e, [&](std::string_view chunk) { return packagefs::detail::write_all(fd->get(), chunk, shown); });
    if (!st) return WriteFailure{"写入文件失败", st.error()};
  }
  return std::nullopt;
}

}  // namespace orbana::packagefs::archive
