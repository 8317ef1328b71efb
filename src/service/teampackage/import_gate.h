#pragma once
// The door every package import (a preview or a confirm, team or asset
// package) passes: at most `slots` at a time, and none that would leave the
// disk of the staging folder with less than `reserve` bytes free once its
// archive and those of the imports already inside are unpacked (each
// archive's declared sizes, as its directory states them).
//
//   teampackage::ImportGate gate;  // 2 at a time, 1 GiB kept free
//   auto pass = gate.enter(bytes);
//   if (!pass) return reply_error(ctx, 503, pass.error().message());
//   ... import; the slot is free again when `pass` goes.
//
// Thread-safe; a pass must not outlive its gate.

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace orbana::teampackage {

inline constexpr std::string_view kImportBusyText = "导入任务过多，请稍后再试";
inline constexpr std::string_view kImportDiskText = "磁盘空间不足，无法导入该包";

class ImportGate {
 public:
  struct Options {
    int slots = 2;
    std::uint64_t reserve = std::uint64_t{1} << 30;
    std::string staging_dir{};  // empty: the system's temporary folder
  };

  class Pass {
   public:
    Pass(ImportGate& gate, std::uint64_t bytes) : gate_(&gate), bytes_(bytes) {}
    Pass(Pass&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)), bytes_(other.bytes_) {}
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;
    Pass& operator=(Pass&&) = delete;
    ~Pass() {
      if (gate_) gate_->leave(bytes_);
    }

   private:
    ImportGate* gate_;
    std::uint64_t bytes_;
  };

  ImportGate();
  explicit ImportGate(Options options);

  // A pass for importing `archive`; Unavailable with kImportBusyText when
  // every slot is taken, with kImportDiskText when unpacking it would leave
  // less than the reserve free (or the free space cannot be read). Never
  // waits.
  Result<Pass> enter(std::string_view archive);

 private:
  void leave(std::uint64_t bytes);

  Options options_;
  std::mutex mu_;
  int running_ = 0;
  std::uint64_t unpacking_ = 0;  // declared bytes of the imports inside
};

}  // namespace orbana::teampackage
