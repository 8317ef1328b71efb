/*
 * Gives a package operation a private working folder: mkdtemp makes it, an archive is extracted
 * into it or a manifest written to it, and the folder can then be packed into a zip. The path is
 * the one piece of state and also marks ownership, since the object holding a non-empty path
 * deletes the folder. Failures travel back as values, the member functions wrapping each cause in
 * a message that names the failed stage.
 */
#include "service/teampackage/staging.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <utility>

#include "platform/pipe.h"
#include "service/packagefs/archive.h"
#include "service/packagefs/zip.h"

namespace orbana::teampackage {

namespace {

// The shift by 20 turns bytes into whole megabytes: 4194304 >> 20 prints as 4.
Error manifest_too_large(std::uint64_t size) {
  return Error(ErrorKind::Invalid, "manifest.json too large: " + std::to_string(size) + " bytes (max " +
                                       std::to_string(kMaxManifestBytes >> 20) + "MB)");
}

}  // namespace

Result<std::string> read_manifest_text(const std::string& folder) {
  const std::string file = folder + "/manifest.json";
  // O_NOFOLLOW makes a link fail with ELOOP, and O_NONBLOCK keeps a FIFO by this name from
  // blocking the open, so the regular-file check below is reached. The checks use the open
  // descriptor, so they describe the very file that is read.
  platform::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!fd && (errno == ENOENT || errno == ELOOP)) return fail(ErrorKind::Invalid, "manifest.json not found");
  if (!fd) return tl::unexpected(platform::errno_error("open manifest.json", errno));
  if (::fstat(fd.get(), &st) != 0) return tl::unexpected(platform::errno_error("stat manifest.json", errno));
  if (!S_ISREG(st.st_mode)) return fail(ErrorKind::Invalid, "manifest.json not found");
  if (static_cast<std::uint64_t>(st.st_size) > kMaxManifestBytes) return tl::unexpected(manifest_too_large(st.st_size));
  // The size read, not the size stated, bounds what is held: the file may
  // grow between the two.
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return tl::unexpected(platform::errno_error("read manifest.json", errno));
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    // At most one buffer past the limit is ever held, and the size reported is what was read so
    // far. A file of exactly kMaxManifestBytes passes.
    if (text.size() > kMaxManifestBytes) return tl::unexpected(manifest_too_large(text.size()));
  }
  return text;
}

Result<StagingDir> StagingDir::create(std::string_view prefix) {
  std::error_code ec;
  const auto tmp = std::filesystem::temp_directory_path(ec);
  if (ec) return fail("创建临时目录失败: " + ec.message());
  std::string tmpl = (tmp / (std::string(prefix) + "XXXXXX")).string();
  // mkdtemp replaces the six X's in place, so on success tmpl holds the real folder's path.
  if (::mkdtemp(tmpl.data()) == nullptr) {
    return fail_wrap("创建临时目录失败", platform::errno_error("mkdtemp " + tmpl, errno));
  }
  return StagingDir(std::move(tmpl));
}

// A plain string move need not leave its source empty; the exchange does, so only one destructor
// removes the folder.
StagingDir::StagingDir(StagingDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}

StagingDir::~StagingDir() {
  if (path_.empty()) return;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

Result<Json> StagingDir::unpack(const packagefs::ZipSource& archive) const {
  if (auto listed = packagefs::archive::checked_entries(archive); !listed) {
    return fail_wrap("解压 ZIP 失败", listed.error());
  }
  if (auto st = packagefs::extract_zip(archive, path_); !st) return fail_wrap("解压 ZIP 失败", st.error());
  auto text = read_manifest_text(path_);
  if (!text) return fail_wrap("读取 manifest 失败", text.error());
  auto json = parse_json(*text);
  if (!json) return fail_wrap("解析 manifest 失败", json.error());
  return json;
}

Status StagingDir::write_manifest(const Json& manifest) const {
  const std::string text = dump_json(manifest, 2);
  const std::string file = path_ + "/manifest.json";
  // O_TRUNC drops the tail of a longer manifest already there, such as an unpacked one.
  platform::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd) return fail_wrap("写入 manifest 失败", platform::errno_error("open " + file, errno));
  std::string_view rest = text;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd.get(), rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_wrap("写入 manifest 失败", platform::errno_error("write " + file, errno));
    }
    // A write may take only part of the text; the loop goes on from the first unwritten byte.
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<StagingDir::Archive> StagingDir::zip(const ContextPtr& ctx) const {
  // For "/tmp/x-Ab12Cd" the parent is "/tmp" and the file prefix "x-Ab12Cd.zip-". Being outside
  // the folder, the archive cannot end up packing itself. A null ctx means the stop check stays
  // false.
  const auto slash = path_.rfind('/');
  auto archive = packagefs::write_zip_to_temp(path_, path_.substr(0, slash), path_.substr(slash + 1) + ".zip-",
                                              {.stopped = [&ctx] { return ctx && ctx->done(); }});
  if (!archive) return fail_wrap("创建 ZIP 失败", archive.error());
  return Archive{std::move(archive->file), archive->size};
}

}  // namespace orbana::teampackage
