/*
 * Creates the installer's errors through static factories and renders each one in two forms, a
 * display text and a debug text. Both renderings switch on the kind, which decides which of the
 * stored fields are read. System messages are not stored: an Io error keeps only the numeric code,
 * and the message is looked up whenever the error is rendered.
 */
#include "services/installer_error.h"

#include <cstring>

#include "services/debug_form.h"

namespace orbana::installer {

namespace {

// The result is copied into a std::string before buf goes out of scope, so it is valid whether msg
// points at buf or at a static string.
std::string strerror_text(int code) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* msg = ::strerror_r(code, buf, sizeof buf);
  return msg ? msg : "Unknown error";
}

const char* variant_name(InstallerError::Kind k) {
  using K = InstallerError::Kind;
  switch (k) {
    case K::Io: return "Io";
    case K::Registry: return "Registry";
    case K::Process: return "Process";
    case K::Config: return "Config";
    case K::Network: return "Network";
    case K::InstallationFailed: return "InstallationFailed";
    case K::ServiceNotRunning: return "ServiceNotRunning";
    case K::AlreadyInstalled: return "AlreadyInstalled";
    case K::NotInstalled: return "NotInstalled";
    case K::DependencyNotFound: return "DependencyNotFound";
    case K::InvalidPath: return "InvalidPath";
    case K::YamlParse: return "YamlParse";
    case K::JsonParse: return "JsonParse";
    case K::PermissionDenied: return "PermissionDenied";
    case K::DiskSpaceInsufficient: return "DiskSpaceInsufficient";
    case K::ProcessAlreadyRunning: return "ProcessAlreadyRunning";
    case K::Custom: return "Custom";
  }
  // Each enumerator has a case above, so only a value outside the enumeration gets here.
  return "Custom";
}

}  // namespace

SysError sys_error(int code) { return SysError{code}; }

std::string SysError::to_string() const {
  return strerror_text(code) + " (os error " + std::to_string(code) + ")";
}

std::string SysError::debug() const {
  return "Os { code: " + std::to_string(code) + ", message: " + debug_text(strerror_text(code)) + " }";
}

// Pass errno before another call can change it; nothing here reads errno itself.
InstallerError InstallerError::io(std::string context, int os_code) {
  InstallerError e(Kind::Io);
  e.text_ = std::move(context);
  e.source_ = SysError{os_code};
  return e;
}

// text_ stays empty for this kind, so text() gives nothing and the two numbers appear only in the
// rendered forms.
InstallerError InstallerError::disk_space(std::uint64_t required, std::uint64_t available) {
  InstallerError e(Kind::DiskSpaceInsufficient);
  e.required_ = required;
  e.available_ = available;
  return e;
}

// The kind is not checked. A text given with NotInstalled or ServiceNotRunning is stored but
// neither rendering shows it, and Io made this way would be rendered with code 0.
InstallerError InstallerError::text(Kind kind, std::string text) {
  InstallerError e(kind);
  e.text_ = std::move(text);
  return e;
}

std::string to_string(const InstallerError& e) {
  using K = InstallerError::Kind;
  switch (e.kind_) {
    case K::Io: return "IO error: " + e.text_ + ": " + e.source_.to_string();
    case K::Registry: return "Registry error: " + e.text_;
    case K::Process: return "Process error: " + e.text_;
    case K::Config: return "Config error: " + e.text_;
    case K::Network: return "Network error: " + e.text_;
    case K::InstallationFailed: return "Installation failed: " + e.text_;
    case K::ServiceNotRunning: return "Service not running";
    case K::AlreadyInstalled: return "Already installed at: " + e.text_;
    case K::NotInstalled: return "Not installed";
    case K::DependencyNotFound: return "Dependency not found: " + e.text_;
    case K::InvalidPath: return "Invalid path: " + e.text_;
    case K::YamlParse: return "YAML parse error: " + e.text_;
    case K::JsonParse: return "JSON parse error: " + e.text_;
    case K::PermissionDenied: return "Permission denied: " + e.text_;
    case K::DiskSpaceInsufficient:
      return "Disk space insufficient: required " + std::to_string(e.required_) + ", available " +
             std::to_string(e.available_);
    case K::ProcessAlreadyRunning: return "Process already running: " + e.text_;
    // The only kind whose text is shown without a prefix, so it must read as a complete message.
    case K::Custom: return e.text_;
  }
  return e.text_;
}

std::string debug(const InstallerError& e) {
  using K = InstallerError::Kind;
  switch (e.kind_) {
    case K::Io: return DebugRecord("Io").field("context", e.text_).raw("source", e.source_.debug()).str();
    case K::DiskSpaceInsufficient:
      return DebugRecord("DiskSpaceInsufficient").field("required", e.required_).field("available", e.available_).str();
    case K::ServiceNotRunning:
    case K::NotInstalled: return variant_name(e.kind_);
    // The remaining kinds hold one text. A kind added later without a case of its own is rendered
    // in this form, with the name variant_name gives it.
    default: return std::string(variant_name(e.kind_)) + "(" + debug_text(e.text_) + ")";
  }
}

}  // namespace orbana::installer
