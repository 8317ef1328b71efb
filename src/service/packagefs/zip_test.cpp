/*
 * Builds trees and hand-made archives in temporary folders, runs them through packing, unpacking
 * and the size checks, and compares the result with exact bytes, trees and error texts. Raw
 * entries come from small builders that keep header and data in agreement; a test then changes a
 * field to make the header lie before the archive is assembled. Reading back goes two ways:
 * through the directory reader for header fields, and through a map of the unpacked tree for
 * contents. Many refusal cases also look at what is on disk afterwards, since what stays there
 * after a failure is part of the behaviour. The error texts are compared literally, so a change of
 * wording must be made here too.
 */
#include "service/packagefs/zip.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <optional>
#include <vector>

#include "platform/pipe.h"
#include "service/packagefs/archive.h"
#include "service/packagefs/test_files.h"
#include "service/packagefs/zip_reader.h"
#include "service/packagefs/zip_writer.h"

namespace orbana::packagefs {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::tree_of;
using testing::write_file;

// Starts from zero and covers the whole view in one call; the `_z` form takes a size_t length, so
// large contents need no splitting.
std::uint32_t crc_of(std::string_view s) {
  return static_cast<std::uint32_t>(::crc32_z(0, reinterpret_cast<const Bytef*>(s.data()), s.size()));
}

// Checksum and size describe the content before compression, as a zip header wants them. Tests
// that need a lying header change these fields on the returned entry, which leaves the compressed
// data as it was.
RawEntry deflated(std::string name, std::string_view content) {
  return RawEntry{.name = std::move(name),
                  .method = kMethodDeflate,
                  .data = deflate_raw(content),
                  .crc32 = crc_of(content),
                  .size = content.size()};
}

// Sets no data, so a non-zero `declared` claims a size that no bytes back. The total-size test
// uses this to reach hundreds of megabytes for free.
RawEntry folder(std::string name, std::uint64_t declared = 0) {
  return RawEntry{.name = std::move(name), .size = declared};
}

// Writes the entries in the order given, with their fields unchecked here, so repeated names and
// false sizes get through. `finish` consumes the writer. A failure is recorded and gives an empty
// string, so the calling test runs on.
std::string archive_of(const std::vector<RawEntry>& entries) {
  ZipWriter w;
  for (const auto& e : entries) w.add_raw(e);
  auto bytes = std::move(w).finish();
  EXPECT_TRUE(bytes) << bytes.error().message();
  return bytes ? *bytes : std::string();
}

// Entries come back in directory order, which the layout test relies on. A failed read is recorded
// and ends the loop with the entries gathered so far.
std::vector<ZipEntry> central_directory(std::string_view archive) {
  std::vector<ZipEntry> out;
  auto r = ZipReader::open(archive);
  EXPECT_TRUE(r) << r.error().message();
  if (!r) return out;
  for (;;) {
    auto e = r->next();
    EXPECT_TRUE(e) << e.error().message();
    // Two different ends: a failed result, or a good result holding no entry, which marks the end
    // of the directory.
    if (!e || !*e) break;
    out.push_back(**e);
  }
  return out;
}

TEST(CreateZip, WritesTheFixedLayoutThatUnzipAcceptsAndExtractRecreates) {
  TempDir src, out;
  write_file(src / "a.txt", "alpha");
  write_file(src / "b/c.md", std::string(100000, 'c'));
  write_file(src / "中文.md", "wide");
  // An empty folder shows up in the archive through its own entry alone, so losing folder entries
  // would lose it when unpacked.
  std::filesystem::create_directories(src / "e");
  ::chmod((src / "a.txt").c_str(), 0755);

  auto bytes = create_zip(src.path());
  ASSERT_TRUE(bytes) << bytes.error().message();

  const auto entries = central_directory(*bytes);
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.name);
  // Order is by byte, not by locale: "中文.md" starts with 0xE4 and so follows "e/", which starts
  // with 0x65. "b/" stands before "b/c.md" because a folder must precede its contents.
  EXPECT_EQ(names, (std::vector<std::string>{"./", "a.txt", "b/", "b/c.md", "e/", "中文.md"}));
  for (const auto& e : entries) {
    SCOPED_TRACE(e.name);
    const bool is_folder = e.name.back() == '/';
    EXPECT_EQ(e.method, is_folder ? kMethodStored : kMethodDeflate);
    EXPECT_EQ(e.flags, e.name == "中文.md" ? 0x0800 : 0);
    EXPECT_EQ(e.dos_time, 0);
    EXPECT_EQ(e.dos_date, 0);
    // a.txt was made 0755 above, so a zero here shows that permission bits do not reach the
    // archive.
    EXPECT_EQ(e.external_attributes, 0u);
    EXPECT_EQ(e.version_made_by, 0x0014);
    if (is_folder) {
      EXPECT_EQ(e.size, 0u);
      EXPECT_EQ(e.compressed_size, 0u);
    }
  }
  // The 100000 equal bytes of b/c.md alone would break this bound if they were stored.
  EXPECT_LT(bytes->size(), 10000u) << "files are compressed";

  // Kept in `out`, not in `src`, so the archive does not turn up in the source tree compared
  // below.
  const std::string file = out / "t.zip";
  write_file(file, *bytes);
  // Needs `unzip` on the PATH: the shell returns a non-zero status when the command is missing,
  // which fails the test just as a bad archive does.
  EXPECT_EQ(std::system(("unzip -tqq '" + file + "' >/dev/null").c_str()), 0);

  const std::string target = out / "x";
  ASSERT_TRUE(extract_zip(*bytes, target));
  // The map holds names, contents and folders but no modes, so the lost 0755 makes no difference.
  // The "./" entry lands on the target itself and adds no key.
  EXPECT_EQ(tree_of(target), tree_of(src.path()));
}

TEST(CreateZip, LeavesLinksOutAndFailsOnAMissingRoot) {
  TempDir src, outside;
  write_file(outside / "secret", "s");
  write_file(src / "a.txt", "a");
  std::filesystem::create_symlink(outside / "secret", src / "link");
  auto bytes = create_zip(src.path());
  ASSERT_TRUE(bytes);
  std::vector<std::string> names;
  for (const auto& e : central_directory(*bytes)) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"./", "a.txt"}));

  auto missing = create_zip(src / "nope");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("No such file"), std::string::npos) << missing.error().message();
}

// Written to a file, the archive has the very bytes made in memory, also
// where a header patched after its data left (files past a write piece,
// random so they do not shrink below one).
TEST(WriteZip, GivesTheBytesOfCreateZipAndStopsWhenAsked) {
  TempDir src, out;
  std::string random(3u << 20, '\0');
  // The seed must not be zero, since xorshift would then yield zeros for ever. Being fixed, it
  // gives the same file on every run.
  std::uint64_t x = 88172645463325252ull;
  for (char& c : random) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    c = static_cast<char>(x);
  }
  write_file(src / "big/one.bin", random);
  write_file(src / "big/two.bin", random.substr(1000));
  write_file(src / "small.txt", "small");
  const auto in_memory = create_zip(src.path());
  ASSERT_TRUE(in_memory);

  const std::string file = out / "archive.zip";
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  auto size = write_zip(src.path(), fd);
  ::close(fd);
  ASSERT_TRUE(size) << size.error().message();
  EXPECT_EQ(*size, in_memory->size());
  // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary data.
  EXPECT_TRUE(read_file(file) == *in_memory);

  int asked = 0;
  // O_TRUNC empties the file first, so the size read at the end comes from the stopped run alone
  // and not from the full archive written before.
  const int again = ::open(file.c_str(), O_RDWR | O_TRUNC | O_CLOEXEC);
  // The callback says no three times and yes from the fourth call on, so the stop comes after work
  // has begun.
  auto stopped = write_zip(src.path(), again, {.stopped = [&] { return ++asked > 3; }});
  ::close(again);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind(), ErrorKind::Cancelled);
  EXPECT_LT(read_file(file).size(), in_memory->size());
}

TEST(ExtractZip, KeepsEveryEntryInsideTheTarget) {
  struct Case {
    std::string name;
    std::optional<std::string> lands_at;  // none: refused as traversal
  };
  // Names holding a NUL byte are built with an explicit length (14 and 6); from a plain literal
  // they would end at the NUL and become the harmless "a" and "x".
  const std::vector<Case> cases = {
      {"../x.txt", std::nullopt},
      {"a/../../x.txt", std::nullopt},
      {"..\\x.txt", std::nullopt},
      {std::string("a\0/../../x.txt", 14), std::nullopt},
      {std::string("x\0.txt", 6), std::nullopt},
      {"a/../x.txt", "x.txt"},
      {"/x.txt", "x.txt"},
      {"b\\c.md", "b/c.md"},
      {"d/f.md", "d/f.md"},
      {"./e/../g.txt", "g.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir parent;
    // The target is one level below the temporary folder and not yet made, so a file that climbs
    // out by one step is seen in `parent`.
    const std::string target = parent / "t";
    auto st = extract_zip(archive_of({deflated(c.name, "data")}), target);
    if (!c.lands_at) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), "检测到路径遍历攻击: " + c.name);
      // Zero entries also means that the target folder itself was not made.
      EXPECT_EQ(tree_of(parent.path()).size(), 0u) << "nothing written anywhere";
    } else {
      ASSERT_TRUE(st) << st.error().message();
      const auto tree = tree_of(target);
      EXPECT_EQ(tree.at(*c.lands_at), "data");
      // The one extra entry is "t" itself. For "b\c.md" the target holds "b" and "b/c.md", so the
      // parent must show three.
      EXPECT_EQ(tree_of(parent.path()).size(), tree.size() + 1) << "nothing beside the target";
    }
  }
}

TEST(ExtractZip, WritesThroughNoLinkAndMakesNoLink) {
  TempDir dir, outside;
  const std::string target = dir / "t";
  std::filesystem::create_directories(target);
  // First half: the link stands where a parent folder is needed, so the failure must come from
  // making the parents.
  std::filesystem::create_directory_symlink(outside.path(), target + "/link");

  auto st = extract_zip(archive_of({deflated("link/x.txt", "x")}), target);
  ASSERT_FALSE(st);
  // `rfind` with position 0 tests for a prefix; the rest of the text is the cause's own and is
  // left open.
  EXPECT_EQ(st.error().message().rfind("创建父目录失败: ", 0), 0u) << st.error().message();
  EXPECT_TRUE(tree_of(outside.path()).empty());

  write_file(outside / "victim", "keep");
  // Second half: the link stands in the place of the file itself. Opening it for writing and
  // following it would truncate the victim, hence the check on its content.
  std::filesystem::create_symlink(outside / "victim", target + "/f");
  st = extract_zip(archive_of({deflated("f", "overwritten")}), target);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().rfind("创建目标文件失败: ", 0), 0u) << st.error().message();
  EXPECT_EQ(read_file(outside / "victim"), "keep");
}

// What an entry may be: a file or folder, with a name of bounded depth and
// length. Both ways of unpacking (packages, and skill and settings
// uploads) hold every entry to it before writing it.
TEST(ZipEntries, OnlyFilesAndFoldersWithBoundedNamesPass) {
  // The high byte 3 of 0x0314 marks a Unix maker, whose mode sits in the upper 16 bits of the
  // attributes: S_IFLNK | 0777 is 0xA1FF and becomes 0xA1FF0000.
  auto unix_entry = [](std::string name, mode_t mode) {
    RawEntry e = deflated(std::move(name), "data");
    e.version_made_by = 0x0314;
    e.external_attributes = static_cast<std::uint32_t>(mode) << 16;
    return e;
  };
  // Gives n parts in 2n - 1 bytes. parts(65) is 129 bytes, far from the length bound and short
  // enough to be shown uncut, so only the depth can refuse it.
  auto parts = [](std::size_t n) {
    std::string name;
    for (std::size_t i = 1; i < n; ++i) name += "a/";
    return name + "f";
  };
  // Four parts of 250 and their slashes make 1004 bytes, so 20 bytes of padding reach 1024
  // exactly. With five parts the depth bound stays out of play, and each part fits the usual
  // 255-byte limit on a file name.
  const std::string long_parts = std::string(250, 'x') + "/" + std::string(250, 'x') + "/" + std::string(250, 'x') +
                                 "/" + std::string(250, 'x') + "/";
  const std::string at_length = long_parts + std::string(1024 - long_parts.size(), 'y');
  // 23999 bytes long, so it breaks both bounds; the expected text shows that the length is
  // reported before the depth.
  const std::string deep_file = parts(12000);  // a few kilobytes zipped
  auto cut = [](const std::string& name) { return name.substr(0, 200) + "..."; };
  struct Case {
    std::string label;
    RawEntry entry;
    std::string error;  // empty: unpacked
  };
  // The backslash case has 65 parts only if "\" counts as a separator. The folder case carries
  // data like the others and must still pass.
  const std::vector<Case> cases = {
      {"link", unix_entry("l", S_IFLNK | 0777), "文件 l 不是普通文件或目录"},
      {"fifo", unix_entry("p", S_IFIFO | 0644), "文件 p 不是普通文件或目录"},
      {"char device", unix_entry("c", S_IFCHR | 0644), "文件 c 不是普通文件或目录"},
      {"block device", unix_entry("b", S_IFBLK | 0644), "文件 b 不是普通文件或目录"},
      {"socket", unix_entry("s", S_IFSOCK | 0644), "文件 s 不是普通文件或目录"},
      {"regular", unix_entry("r", S_IFREG | 0644), ""},
      {"no type bits", unix_entry("n", 0644), ""},
      {"folder", unix_entry("d/", S_IFDIR | 0755), ""},
      // Only a Unix maker's attributes carry a mode.
      {"dos attributes", [&] {
         RawEntry e = deflated("dos", "data");
         // The same type bits that get the fifo case refused, but `version_made_by` keeps its
         // default, so they must not be read as a mode.
         e.external_attributes = static_cast<std::uint32_t>(S_IFIFO) << 16;
         return e;
       }(), ""},
      {"64 parts", deflated(parts(64), "data"), ""},
      {"65 parts", deflated(parts(65), "data"), "文件 " + parts(65) + " 路径层级超过限制 (最大 64 层)"},
      {"65 parts by backslash", deflated("a\\" + parts(64), "data"),
       "文件 a\\" + parts(64) + " 路径层级超过限制 (最大 64 层)"},
      {"1024 bytes", deflated(at_length, "data"), ""},
      {"1025 bytes", deflated(at_length + "y", "data"), "文件 " + cut(at_length) + " 路径长度超过限制 (最大 1024 字节)"},
      {"12000 folders deep", deflated(deep_file, "data"), "文件 " + cut(deep_file) + " 路径长度超过限制 (最大 1024 字节)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string zip = archive_of({c.entry});
    TempDir dir;
    auto st = extract_zip(zip, dir / "t");
    // The second way of unpacking must reach the same verdict with the same text.
    auto listed = archive::checked_entries(zip);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().message();
      EXPECT_TRUE(listed) << listed.error().message();
      continue;
    }
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().kind(), ErrorKind::Invalid);
    EXPECT_EQ(st.error().message(), c.error);
    EXPECT_EQ(tree_of(dir.path()).size(), 0u) << "nothing written";
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().message(), c.error);
  }
}

TEST(ExtractZip, HoldsTheEntryCountLimit) {
  auto many = [](int n) {
    std::vector<RawEntry> entries;
    for (int i = 0; i < n; ++i) {
      // Names differ, so the files on disk can be counted against the entries.
      entries.push_back(
          RawEntry{.name = "f" + std::to_string(i), .method = kMethodStored, .data = "x", .crc32 = crc_of("x"), .size = 1});
    }
    return archive_of(entries);
  };
  TempDir dir;
  ASSERT_TRUE(extract_zip(many(1000), dir / "ok"));
  EXPECT_EQ(tree_of(dir / "ok").size(), 1000u);

  auto st = extract_zip(many(1001), dir / "over");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "ZIP 文件数量超过限制 (最大 1000 个文件)");
  // The limit is met while unpacking, at entry 1001, so the first thousand files are already there
  // and stay.
  EXPECT_EQ(tree_of(dir / "over").size(), 1000u) << "the entries before the limit are written";
}

TEST(ExtractZip, HoldsTheSizeLimitsOnDeclaredSizes) {
  TempDir dir;
  // Exactly at the limit, which must pass; zeros keep the archive itself small.
  const std::string full(kMaxEntrySize, '\0');
  ASSERT_TRUE(extract_zip(archive_of({deflated("big.bin", full)}), dir / "ok"));
  EXPECT_EQ(std::filesystem::file_size(dir / "ok/big.bin"), kMaxEntrySize);

  RawEntry over = deflated("big.bin", "tiny");
  // Only the declared size is raised. The real data is four bytes, so the refusal must come from
  // the header and before the file is made.
  over.size = kMaxEntrySize + 1;
  auto st = extract_zip(archive_of({over}), dir / "over");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "文件 big.bin 超过大小限制 (最大 100 MB)");
  EXPECT_FALSE(std::filesystem::exists(dir / "over/big.bin"));

  std::vector<RawEntry> six;
  // Five folders of 104857600 declare 524288000, exactly the total allowed, and pass; the sixth
  // breaks it. Hence d4 exists below and d5 does not.
  for (int i = 0; i < 6; ++i) six.push_back(folder("d" + std::to_string(i) + "/", kMaxEntrySize));
  st = extract_zip(archive_of(six), dir / "total");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "ZIP 解压总大小超过限制 (最大 500 MB)");
  EXPECT_TRUE(std::filesystem::is_directory(dir / "total/d4"));
  EXPECT_FALSE(std::filesystem::exists(dir / "total/d5"));
}

TEST(ExtractZip, RefusesDataThatBreaksItsHeader) {
  const std::string text = "hello, packages";
  // The text has 15 bytes: declared as 5 here, as 16 in the next entry, and as 3 in the stored
  // one, so both methods are held to the declared size.
  RawEntry longer = deflated("f.txt", text);
  longer.size = 5;
  RawEntry shorter = deflated("f.txt", text);
  shorter.size = text.size() + 1;
  RawEntry bad_crc = deflated("f.txt", text);
  // Flipping one bit makes sure the checksum differs while size and data stay right.
  bad_crc.crc32 ^= 1;
  RawEntry stored_longer{.name = "f.txt", .method = kMethodStored, .data = text, .crc32 = crc_of(text), .size = 3};
  RawEntry truncated = deflated("f.txt", std::string(5000, 'z') + text);
  // Half the stream is gone while the header still declares all 5015 bytes.
  truncated.data.resize(truncated.data.size() / 2);

  for (const auto& [label, entry] : std::vector<std::pair<std::string, RawEntry>>{{"longer", longer},
                                                                                   {"shorter", shorter},
                                                                                   {"bad crc", bad_crc},
                                                                                   {"stored longer", stored_longer},
                                                                                   {"truncated", truncated}}) {
    SCOPED_TRACE(label);
    TempDir dir;
    auto st = extract_zip(archive_of({entry}), dir.path());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message().rfind("解压文件失败: ", 0), 0u) << st.error().message();
    // `file_size` throws when the file is missing, so this also requires the partial file to be
    // left behind by the failed call.
    EXPECT_LE(std::filesystem::file_size(dir / "f.txt"), entry.size) << "never more than declared on disk";
  }
}

TEST(ExtractZip, HandlesMethodsRepeatsAndBrokenArchives) {
  TempDir dir;
  RawEntry stored{.name = "s.txt", .method = kMethodStored, .data = "plain", .crc32 = crc_of("plain"), .size = 5};
  // Order matters: the later "r.txt" must win.
  ASSERT_TRUE(extract_zip(archive_of({stored, deflated("r.txt", "one"), deflated("r.txt", "two")}), dir / "a"));
  EXPECT_EQ(read_file(dir / "a/s.txt"), "plain");
  EXPECT_EQ(read_file(dir / "a/r.txt"), "two") << "a repeated name replaces the file";

  RawEntry bzip2 = stored;
  // Method 12 is bzip2 in the zip format. The data can stay plain text, because the method is
  // refused when the entry is opened, before decoding.
  bzip2.method = 12;
  auto st = extract_zip(archive_of({bzip2}), dir / "b");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "打开 ZIP 条目失败: zip: unsupported compression algorithm");

  st = extract_zip(std::string("this is not a zip archive at all"), dir / "c");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "zip: not a valid zip file");

  // A central directory that points past the end of the bytes.
  std::string cut = archive_of({deflated("a.txt", "abc")});
  // The end record at the tail stays intact, but the offset it gives for the directory is now 10
  // too large.
  cut.erase(0, 10);
  EXPECT_FALSE(extract_zip(cut, dir / "d"));

  // An archive without entries still leaves its target folder behind.
  ASSERT_TRUE(extract_zip(archive_of({}), dir / "e"));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "e"));
}

// An archive read from a file a piece at a time unpacks as it does from
// memory, entries larger than one read piece included; a file cut short
// fails as the same bytes in memory do.
TEST(ZipSource, AFileUnpacksAsItsBytesInMemoryDo) {
  TempDir dir;
  std::string big(600u << 10, '\0');
  // A varying pattern instead of zeros, so that pieces read twice, skipped or swapped would change
  // the content.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) >> 3);
  // Stored, so its full 614400 bytes lie in the archive and cannot shrink to within one read piece
  // as a compressed entry might.
  RawEntry stored{.name = "s.bin", .method = kMethodStored, .data = big, .crc32 = crc_of(big), .size = big.size()};
  const std::string zip = archive_of({folder("d/"), deflated("d/big.bin", big), stored, deflated("a.txt", "abc")});
  // Each call rewrites the same path in place, which also changes the file behind descriptors
  // returned earlier. Everything that reads `whole` must therefore run before the loop on
  // shortened files.
  auto in_file = [&](std::string_view bytes) {
    const std::string path = dir / "archive.zip";
    write_file(path, std::string(bytes));
    return platform::UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  };

  const platform::UniqueFd whole = in_file(zip);
  auto source = ZipSource::file(whole.get());
  ASSERT_TRUE(source) << source.error().message();
  ASSERT_TRUE(extract_zip(*source, dir / "from-file"));
  ASSERT_TRUE(extract_zip(zip, dir / "from-memory"));
  EXPECT_EQ(tree_of(dir / "from-file"), tree_of(dir / "from-memory"));
  EXPECT_EQ(read_file(dir / "from-file/d/big.bin"), big);
  auto listed = archive::checked_entries(*source);
  ASSERT_TRUE(listed) << listed.error().message();
  EXPECT_EQ(listed->size(), 4u);

  // The end record sits at the tail: dropping 10 bytes damages it, dropping half removes it
  // together with the directory.
  for (const std::size_t cut : {zip.size() - 10, zip.size() / 2}) {
    SCOPED_TRACE(cut);
    const platform::UniqueFd shorter = in_file(std::string_view(zip).substr(0, cut));
    auto st = extract_zip(*ZipSource::file(shorter.get()), dir / ("cut-" + std::to_string(cut)));
    auto same = extract_zip(zip.substr(0, cut), dir / ("cut-memory-" + std::to_string(cut)));
    ASSERT_FALSE(st);
    ASSERT_FALSE(same);
    EXPECT_EQ(st.error().message(), same.error().message());
  }
}

// What an archive may unpack to: the total first, then its ratio to the
// archive once past the floor.
TEST(UnpackBounds, HoldTheTotalAndTheRatioPastTheFloor) {
  const std::string total = "解压后总大小超过限制 (最大 200 MB)";
  const std::string ratio = "解压后大小超过压缩包的 100 倍";
  struct Case {
    std::uint64_t declared;
    std::uint64_t archive;
    std::string error;
  };
  // Both bounds are inclusive. 2000000 from 20000 is exactly 100 times and passes; from 19999 at
  // most 1999900 is allowed, so it fails. At the floor even a one-byte archive passes, one byte
  // above it the ratio applies.
  const std::vector<Case> cases = {
      {archive::kMaxUnpackedBytes, archive::kMaxUnpackedBytes, ""},
      {archive::kMaxUnpackedBytes + 1, archive::kMaxUnpackedBytes, total},
      {archive::kUnpackRatioFloor, 1, ""},
      {archive::kUnpackRatioFloor + 1, 1, ratio},
      {2000000, 20000, ""},
      {2000000, 19999, ratio},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.declared) + " from " + std::to_string(c.archive));
    auto st = archive::check_unpacked_size(c.declared, c.archive);
    EXPECT_EQ(st ? std::string() : st.error().message(), c.error);
  }
  // The whole-archive check applies it: three 60 MB runs of zeros in a few
  // hundred kilobytes.
  const std::string zeros(60u << 20, '\0');
  // The three declare 188743680 bytes, below the 200 MB total, so only the ratio can refuse them.
  auto listed = archive::checked_entries(archive_of({deflated("a", zeros), deflated("b", zeros), deflated("c", zeros)}));
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().message(), ratio);
}

// A tree is measured, never read, before it is packed for an import: the
// entry count, each file and the total, on files whose sizes cost nothing.
TEST(CheckPackable, RefusesATreeItsImportCouldNotUnpack) {
  // `ftruncate` sets the length without writing data, so sizes of 100 MB cost next to no disk. A
  // failed ASSERT leaves only this lambda, not the test.
  auto sparse = [](const std::filesystem::path& p, std::uint64_t size) {
    std::filesystem::create_directories(p.parent_path());
    const platform::UniqueFd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    ASSERT_TRUE(fd);
    ASSERT_EQ(::ftruncate(fd.get(), static_cast<off_t>(size)), 0);
  };
  TempDir ok, one_large, many, heavy;
  sparse(ok / "sub/a.bin", kMaxEntrySize);
  sparse(ok / "b.bin", 1000);
  sparse(one_large / "sub/a.bin", kMaxEntrySize + 1);
  // 999 files, the folder "d" and "d/last" make 1001 entries, one too many only because folders
  // count as well.
  for (int i = 0; i < 999; ++i) write_file(many / ("f" + std::to_string(i)), "x");
  std::filesystem::create_directories(many / "d");
  write_file(many / "d/last", "x");
  // Each file is below the limit for one entry, but three of 73400320 bytes make 220200960, above
  // the 200 MB total.
  for (int i = 0; i < 3; ++i) sparse(heavy / ("p" + std::to_string(i)), 70u << 20);

  EXPECT_TRUE(check_packable(ok.str()));
  const std::vector<std::pair<std::string, std::string>> refused = {
      {one_large.str(), "文件 sub/a.bin 超过大小限制 (最大 100 MB)"},
      {many.str(), "ZIP 文件数量超过限制 (最大 1000 个文件)"},
      {heavy.str(), "解压后总大小超过限制 (最大 200 MB)"},
  };
  for (const auto& [root, error] : refused) {
    SCOPED_TRACE(error);
    auto st = check_packable(root);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), error);
  }
}

}  // namespace
}  // namespace orbana::packagefs
