/*
 * Tests the gate against the machine's real temporary folder, with archives that claim sizes they
 * do not hold. One test fills the slots, the other the disk allowance; both then end a pass inside
 * its own block and expect the next import to get in.
 */
#include "service/teampackage/import_gate.h"

#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <filesystem>

#include <limits>
#include <optional>

#include "service/packagefs/zip_writer.h"

namespace orbana::teampackage {
namespace {

// The entry states `size` but carries no data, so a claim of 400 MB costs no such space.
std::string archive_declaring(std::uint64_t size) {
  packagefs::ZipWriter w;
  w.add_raw({.name = "big.bin", .method = packagefs::kMethodStored, .data = "", .crc32 = 0, .size = size});
  auto zip = std::move(w).finish();
  EXPECT_TRUE(zip);
  return zip ? *zip : std::string();
}

TEST(ImportGate, LetsTwoInAtATime) {
  ImportGate gate;
  const std::string zip = archive_declaring(10);
  auto first = gate.enter(zip);
  auto second = gate.enter(zip);
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  auto third = gate.enter(zip);
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().message(), kImportBusyText);
  EXPECT_EQ(third.error().kind(), ErrorKind::Unavailable);
  { auto leaving = std::move(*first); }
  // `first` lost its gate pointer in the move, so its own destructor will not give the slot back
  // again.
  EXPECT_TRUE(gate.enter(zip)) << "a slot is free again once a pass goes";
}

TEST(ImportGate, KeepsTheReserveFreeCountingImportsAlreadyInside) {
  // A reserve beyond any disk refuses even an empty archive.
  ImportGate full({.reserve = std::numeric_limits<std::uint64_t>::max() / 2});
  auto refused = full.enter(archive_declaring(0));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), kImportDiskText);

  // Two archives of 400 MB declared, with room for one beside the reserve
  // (the 200 MB margins absorb what other programs write meanwhile).
  constexpr std::uint64_t kMb = 1u << 20;
  struct statvfs fs {};
  const std::string tmp = std::filesystem::temp_directory_path().string();
  ASSERT_EQ(::statvfs(tmp.c_str(), &fs), 0);
  const auto free = static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
  // With less than 600 MB free, the unsigned reserve below would wrap.
  if (free < 700 * kMb) GTEST_SKIP() << "too little free space here";
  // The first 400 MB leaves 200 above the reserve; a second would need 800 and fall 200 short.
  ImportGate gate({.reserve = free - 600 * kMb});
  const std::string zip = archive_declaring(400 * kMb);
  auto first = gate.enter(zip);
  ASSERT_TRUE(first) << first.error().message();
  auto second = gate.enter(zip);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), kImportDiskText);
  { auto leaving = std::move(*first); }
  EXPECT_TRUE(gate.enter(zip));
}

}  // namespace
}  // namespace orbana::teampackage
