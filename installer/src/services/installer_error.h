#pragma once
// The one error type of the installer's services and commands. A command
// that fails hands the page `to_string(error)`; log lines that show a whole
// error use `debug(error)`.
//
//   if (auto r = write_config(dir, text); !r) return r.error();   // Io
//   InstallerError::io("create config dir", errno)
//   to_string(e) == "IO error: create config dir: Permission denied (os error 13)"

#include <cstdint>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "base/error.h"

namespace orbana::installer {

// An operating-system error: the code and the system's message for it.
struct SysError {
  int code = 0;
  // "No such file or directory (os error 2)".
  std::string to_string() const;
  // Os { code: 2, message: "No such file or directory" }
  std::string debug() const;
};
SysError sys_error(int code);

class InstallerError {
 public:
  enum class Kind {
    Io,
    Registry,
    Process,
    Config,
    Network,
    InstallationFailed,
    ServiceNotRunning,
    AlreadyInstalled,
    NotInstalled,
    DependencyNotFound,
    InvalidPath,
    YamlParse,
    JsonParse,
    PermissionDenied,
    DiskSpaceInsufficient,
    ProcessAlreadyRunning,
    Custom,
  };

  static InstallerError io(std::string context, int os_code);
  static InstallerError io(std::string context, SysError source) { return io(std::move(context), source.code); }
  static InstallerError disk_space(std::uint64_t required, std::uint64_t available);
  // Every variant that holds one text (all but Io, DiskSpaceInsufficient,
  // ServiceNotRunning and NotInstalled).
  static InstallerError text(Kind kind, std::string text);
  static InstallerError not_installed() { return InstallerError(Kind::NotInstalled); }
  static InstallerError service_not_running() { return InstallerError(Kind::ServiceNotRunning); }

  Kind kind() const { return kind_; }
  // The variant's text, or the context of Io.
  const std::string& text() const { return text_; }
  const SysError& source() const { return source_; }

 private:
  explicit InstallerError(Kind kind) : kind_(kind) {}

  Kind kind_;
  std::string text_;
  SysError source_;
  std::uint64_t required_ = 0;
  std::uint64_t available_ = 0;

  friend std::string to_string(const InstallerError&);
  friend std::string debug(const InstallerError&);
};

// The display text ("IO error: {}: {}", "Not installed", ...).
std::string to_string(const InstallerError& e);
// The debug form: Config("x"), NotInstalled, Io { context: "x", source: Os {..} }.
std::string debug(const InstallerError& e);

template <class T>
using IResult = Result<T, InstallerError>;
using IStatus = IResult<void>;

inline tl::unexpected<InstallerError> ifail(InstallerError e) { return tl::unexpected<InstallerError>(std::move(e)); }
inline tl::unexpected<InstallerError> ifail(InstallerError::Kind kind, std::string text) {
  return ifail(InstallerError::text(kind, std::move(text)));
}
inline tl::unexpected<InstallerError> io_fail(std::string context, int os_code) {
  return ifail(InstallerError::io(std::move(context), os_code));
}

}  // namespace orbana::installer
