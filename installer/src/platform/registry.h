#pragma once
// A file-backed stand-in for the two registry hives the installer uses.
//
// Each hive is a folder; a key is a JSON file named after its path, whose
// backslash-separated components become folders ("Software\X\Orbana" is
// <root>/Software/X/Orbana.json, and its subkeys live in <root>/Software/X/Orbana/).
// The file holds the key's values in the order they were first written:
//   {"DisplayName":{"type":"REG_SZ","data":"Orbana"},"NoModify":{"type":"REG_DWORD","data":1}}
// Writers replace the file through a temporary file, fsync and rename under
// an exclusive flock on <root>/.lock; readers take the lock shared, so a
// reader sees a key either before or after a write, never half of one.
//
// Errors are errno values: ENOENT for a missing key, EACCES when the hive
// may not be written (a read-only machine hive, or one we have no rights
// to), EINVAL for a key path with empty, "." or ".." components.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace orbana::installer::platform {

enum class Hive { Machine, User };

// "HKLM" / "HKCU", how log lines name the hives.
std::string_view hive_label(Hive h);

struct RegValue {
  enum class Type { Sz, ExpandSz, MultiSz, Dword };
  Type type = Type::Sz;
  std::string text;      // Sz, ExpandSz, MultiSz (NUL-separated)
  std::uint32_t dword = 0;

  static RegValue sz(std::string s) { return {Type::Sz, std::move(s), 0}; }
  static RegValue number(std::uint32_t n) { return {Type::Dword, {}, n}; }
};

// The values of one key, read at one moment.
struct RegKey {
  std::vector<std::pair<std::string, RegValue>> values;

  const RegValue* find(std::string_view name) const;
  // The value as text: REG_SZ and REG_EXPAND_SZ without trailing NULs (not
  // expanded), REG_MULTI_SZ with each NUL separator as a line feed;
  // ENOENT for a missing value, EINVAL for any other type.
  Result<std::string, int> read_text(std::string_view name) const;
};

template <class T>
using RegResult = Result<T, int>;

class Registry {
 public:
  struct Paths {
    std::string machine_root;
    std::string user_root;
    bool machine_read_only = false;
  };

  // From the environment: ORBANA_INSTALLER_MACHINE_REGISTRY (default
  // /var/lib/orbana-installer/registry), ORBANA_INSTALLER_USER_REGISTRY
  // (default $XDG_DATA_HOME/orbana-installer/registry, XDG_DATA_HOME
  // defaulting to $HOME/.local/share), and ORBANA_INSTALLER_MACHINE_REGISTRY_READONLY=1.
  static Paths paths_from_env();

  explicit Registry(Paths paths) : paths_(std::move(paths)) {}
  const Paths& paths() const { return paths_; }

  RegResult<RegKey> open(Hive hive, std::string_view key) const;
  // Opens the key for writing, creating it (and its parents) when missing.
  RegResult<void> create(Hive hive, std::string_view key) const;
  // Sets one value, replacing one of the same name in place; other values stay.
  RegResult<void> set_value(Hive hive, std::string_view key, std::string_view name, const RegValue& value) const;
  // Removes the key with its values and subkeys, then each parent key that
  // is left with neither values nor subkeys.
  RegResult<void> delete_tree(Hive hive, std::string_view key) const;

 private:
  RegResult<std::string> key_file(Hive hive, std::string_view key) const;
  RegResult<void> writable(Hive hive) const;

  Paths paths_;
};

}  // namespace orbana::installer::platform
