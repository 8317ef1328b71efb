#pragma once
// The file a request body too large to keep in memory is written to as it
// arrives, and read back from, mapped, by its handler (RequestBody::map).
// It has no name: it is opened unlinked (O_TMPFILE, or a name removed at
// once where the file system has no such files), so it is gone with its
// last descriptor or mapping, whatever way the request or the process ends,
// and no other process can reach it. Its folder should be on a disk: in a
// tmpfs it would be memory again.
//
//   BodyFile file(folder);
//   if (auto st = file.append(bytes); !st) refuse(st.error());   // as they arrive
//   auto body = file.map();                                     // the request is in
//
// Not thread-safe: one connection writes it, then one handler reads it.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "http/message.h"

namespace orbana::http {

class BodyFile {
 public:
  // A file in `folder` ("": the system's temporary folder), opened at the
  // first append.
  explicit BodyFile(std::string folder) : folder_(std::move(folder)) {}
  BodyFile(const BodyFile&) = delete;
  BodyFile& operator=(const BodyFile&) = delete;
  ~BodyFile();

  // Writes `bytes` at the end; fails (Unavailable) when the file cannot be
  // opened or written, a full disk included.
  Status append(std::string_view bytes);
  std::uint64_t size() const { return size_; }

  // Everything written, mapped for reading; it stays valid after this file
  // is gone.
  Result<RequestBody> map() const { return RequestBody::map(fd_, size_); }

 private:
  Status open();

  const std::string folder_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

}  // namespace orbana::http
