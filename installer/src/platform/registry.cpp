/*
 * Keeps registry keys as JSON files, one folder tree per hive. A call maps the key to a path,
 * rejecting bad components, then takes the hive's lock and loads or replaces the whole file.
 * Writers check first that the hive may be written, and hold the lock exclusively across both
 * reading and writing. Creating a key comes before setting values in it, because set_value fails
 * on a key that doesn't exist.
 */
#include "platform/registry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "base/json.h"
#include "platform/file_io.h"

namespace orbana::installer::platform {

namespace fs = std::filesystem;

namespace {

// A variable that is set but empty counts as unset.
std::string env_or(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : std::move(fallback);
}

const char* type_name(RegValue::Type t) {
  switch (t) {
    case RegValue::Type::Sz: return "REG_SZ";
    case RegValue::Type::ExpandSz: return "REG_EXPAND_SZ";
    case RegValue::Type::MultiSz: return "REG_MULTI_SZ";
    case RegValue::Type::Dword: return "REG_DWORD";
  }
  return "REG_SZ";
}

// The inverse of type_name; the two must change together, as parse_key drops a value whose type
// name isn't known here.
std::optional<RegValue::Type> type_from(std::string_view s) {
  if (s == "REG_SZ") return RegValue::Type::Sz;
  if (s == "REG_EXPAND_SZ") return RegValue::Type::ExpandSz;
  if (s == "REG_MULTI_SZ") return RegValue::Type::MultiSz;
  if (s == "REG_DWORD") return RegValue::Type::Dword;
  return std::nullopt;
}

// Holds the hive's flock for one read or write.
class HiveLock {
 public:
  // The root folder must exist by now, since the lock file lies in it. The lock has a file of its
  // own because key files are replaced by rename, and a lock on one would stay with the old file.
  HiveLock(const std::string& root, bool exclusive) {
    fd_ = ::open((root + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    // A reader without write access can still share a lock file that someone else created. A
    // writer gets no such second try.
    if (fd_ < 0 && !exclusive) fd_ = ::open((root + "/.lock").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ >= 0) {
      while (::flock(fd_, exclusive ? LOCK_EX : LOCK_SH) < 0 && errno == EINTR) {
      }
    }
  }
  // Closing the descriptor releases the flock, so the lock lasts exactly as long as the object's
  // scope.
  ~HiveLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor twice and drop the lock while the other object still
  // relied on it.
  HiveLock(const HiveLock&) = delete;
  HiveLock& operator=(const HiveLock&) = delete;

 private:
  int fd_ = -1;
};

// Text that isn't a JSON object fails as a whole with EINVAL, while a single malformed entry is
// skipped and the rest still load. The values keep the order in which Json iterates, so the
// write-order promise needs Json to preserve insertion order.
RegResult<RegKey> parse_key(const std::string& text) {
  auto j = parse_json(text);
  if (!j || !j->is_object()) return tl::unexpected(EINVAL);
  RegKey key;
  for (auto it = j->begin(); it != j->end(); ++it) {
    const Json& v = it.value();
    if (!v.is_object()) continue;
    auto tn = v.find("type");
    auto data = v.find("data");
    if (tn == v.end() || !tn->is_string() || data == v.end()) continue;
    auto t = type_from(tn->get<std::string>());
    if (!t) continue;
    RegValue rv;
    rv.type = *t;
    if (*t == RegValue::Type::Dword) {
      // Negative numbers, fractions and quoted numbers are not accepted as a DWORD.
      if (!data->is_number_unsigned()) continue;
      rv.dword = data->get<std::uint32_t>();
    } else {
      if (!data->is_string()) continue;
      rv.text = data->get<std::string>();
    }
    key.values.emplace_back(it.key(), std::move(rv));
  }
  return key;
}

std::string render_key(const RegKey& key) {
  Json j = Json::object();
  for (const auto& [name, v] : key.values) {
    Json e = Json::object();
    e["type"] = type_name(v.type);
    if (v.type == RegValue::Type::Dword) {
      e["data"] = v.dword;
    } else {
      e["data"] = v.text;
    }
    j[name] = std::move(e);
  }
  // The replace handler turns invalid UTF-8 into a replacement character; the default handler
  // would throw from here.
  return j.dump(1, ' ', false, Json::error_handler_t::replace) + "\n";
}

RegResult<RegKey> load(const std::string& file) {
  auto text = read_file(file);
  if (!text) return tl::unexpected(text.error());
  return parse_key(*text);
}

}  // namespace

std::string_view hive_label(Hive h) { return h == Hive::Machine ? "HKLM" : "HKCU"; }

// The pointer leads into `values`, so it ends with the key and with any change that moves the
// vector's elements. Names compare exactly, including case.
const RegValue* RegKey::find(std::string_view name) const {
  for (const auto& [n, v] : values) {
    if (n == name) return &v;
  }
  return nullptr;
}

Result<std::string, int> RegKey::read_text(std::string_view name) const {
  const RegValue* v = find(name);
  if (!v) return tl::unexpected(ENOENT);
  // Works on a copy, so the stored value keeps its NULs.
  std::string s = v->text;
  switch (v->type) {
    case RegValue::Type::Sz:
    case RegValue::Type::ExpandSz:
      while (!s.empty() && s.back() == '\0') s.pop_back();
      return s;
    case RegValue::Type::MultiSz:
      for (char& c : s) {
        if (c == '\0') c = '\n';
      }
      return s;
    case RegValue::Type::Dword: break;
  }
  return tl::unexpected(EINVAL);
}

Registry::Paths Registry::paths_from_env() {
  Paths p;
  p.machine_root = env_or("ORBANA_INSTALLER_MACHINE_REGISTRY", "/var/lib/orbana-installer/registry");
  // With HOME=/home/u and nothing else set, the user hive ends up in
  // /home/u/.local/share/orbana-installer/registry.
  std::string data_home = env_or("XDG_DATA_HOME", env_or("HOME", "") + "/.local/share");
  p.user_root = env_or("ORBANA_INSTALLER_USER_REGISTRY", data_home + "/orbana-installer/registry");
  const char* ro = std::getenv("ORBANA_INSTALLER_MACHINE_REGISTRY_READONLY");
  // Only the exact text "1" switches this on; "true" or "yes" leaves the hive writable.
  p.machine_read_only = ro && std::string_view(ro) == "1";
  return p;
}

// Turns "Software\X" into <root>/Software/X.json. Every public operation builds its path here, so
// this is the one place that keeps keys inside their hive.
RegResult<std::string> Registry::key_file(Hive hive, std::string_view key) const {
  const std::string& root = hive == Hive::Machine ? paths_.machine_root : paths_.user_root;
  if (root.empty()) return tl::unexpected(ENOENT);
  std::string path = root;
  std::size_t start = 0;
  // The <= gives an empty key, or one ending in a backslash, a last round with an empty part. For
  // "A\" start becomes 2, the key's size, and the result is EINVAL instead of the same file as
  // "A".
  while (start <= key.size()) {
    std::size_t end = key.find('\\', start);
    if (end == std::string_view::npos) end = key.size();
    std::string_view part = key.substr(start, end - start);
    // A slash would add a folder level that the key doesn't show, and a NUL would cut the path
    // short in the system calls.
    if (part.empty() || part == "." || part == ".." || part.find('/') != std::string_view::npos ||
        part.find('\0') != std::string_view::npos) {
      return tl::unexpected(EINVAL);
    }
    path += '/';
    path += part;
    start = end + 1;
  }
  return path + ".json";
}

RegResult<void> Registry::writable(Hive hive) const {
  if (hive == Hive::Machine && paths_.machine_read_only) return tl::unexpected(EACCES);
  return {};
}

RegResult<RegKey> Registry::open(Hive hive, std::string_view key) const {
  auto file = key_file(hive, key);
  if (!file) return tl::unexpected(file.error());
  const std::string& root = hive == Hive::Machine ? paths_.machine_root : paths_.user_root;
  std::error_code ec;
  // Checked before locking because the lock file lies in this folder; a hive that was never
  // written reads as a missing key.
  if (!fs::is_directory(root, ec)) return tl::unexpected(ENOENT);
  HiveLock lock(root, false);
  return load(*file);
}

RegResult<void> Registry::create(Hive hive, std::string_view key) const {
  if (auto w = writable(hive); !w) return w;
  auto file = key_file(hive, key);
  if (!file) return tl::unexpected(file.error());
  const std::string& root = hive == Hive::Machine ? paths_.machine_root : paths_.user_root;
  std::error_code ec;
  // The folders come before the lock, as on first use the hive's root, where the lock file goes,
  // may not exist yet.
  fs::create_directories(fs::path(*file).parent_path(), ec);
  if (ec) return tl::unexpected(ec.value());
  HiveLock lock(root, true);
  // Tested under the exclusive lock, so that of two simultaneous creators the second finds the
  // file and doesn't empty it. An existing key keeps its values.
  if (::access(file->c_str(), F_OK) == 0) {
    if (::access(file->c_str(), W_OK) != 0) return tl::unexpected(errno);
    return {};
  }
  return write_atomic_file(*file, render_key(RegKey{}));
}

RegResult<void> Registry::set_value(Hive hive, std::string_view key, std::string_view name,
                                    const RegValue& value) const {
  if (auto w = writable(hive); !w) return w;
  auto file = key_file(hive, key);
  if (!file) return tl::unexpected(file.error());
  const std::string& root = hive == Hive::Machine ? paths_.machine_root : paths_.user_root;
  // Held from the load to the rename. Released in between, another writer's value could be lost
  // when this one writes its older copy back.
  HiveLock lock(root, true);
  auto current = load(*file);
  if (!current) return tl::unexpected(current.error());
  bool replaced = false;
  for (auto& [n, v] : current->values) {
    if (n == name) {
      v = value;
      replaced = true;
    }
  }
  // New names go to the end, which keeps the file in first-write order.
  if (!replaced) current->values.emplace_back(std::string(name), value);
  return write_atomic_file(*file, render_key(*current));
}

RegResult<void> Registry::delete_tree(Hive hive, std::string_view key) const {
  if (auto w = writable(hive); !w) return w;
  auto file = key_file(hive, key);
  if (!file) return tl::unexpected(file.error());
  const std::string& root = hive == Hive::Machine ? paths_.machine_root : paths_.user_root;
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return tl::unexpected(ENOENT);
  HiveLock lock(root, true);
  // Cuts the five characters of ".json": <root>/A/B.json gives <root>/A/B, the folder of the
  // subkeys.
  const std::string sub = file->substr(0, file->size() - 5);
  const bool had_file = fs::exists(*file, ec);
  const bool had_sub = fs::is_directory(sub, ec);
  // Either one is enough, because a key may exist only as a folder that holds subkeys.
  if (!had_file && !had_sub) return tl::unexpected(ENOENT);
  // Subkeys go first and the key's own file last, so if removing them fails the key can still be
  // opened and the call repeated.
  if (had_sub) {
    fs::remove_all(sub, ec);
    if (ec) return tl::unexpected(ec.value());
  }
  if (had_file && ::unlink(file->c_str()) < 0) return tl::unexpected(errno);
  // Parent keys that held nothing but this one go with it, as their
  // folders would otherwise stay behind empty; the hive's root stays.
  const fs::path top = fs::path(root).lexically_normal();
  // The length test also ends the climb when the root's spelling, such as a trailing slash, keeps
  // the two paths from comparing equal.
  for (fs::path p = fs::path(sub).parent_path(); p != top && p.string().size() > top.string().size();
       p = p.parent_path()) {
    // A parent with its own file stops the climb. So does one whose folder isn't empty, since
    // fs::remove refuses it: deleting A\B while A\D exists leaves the folder A.
    if (fs::exists(p.string() + ".json", ec) || !fs::remove(p, ec)) break;
  }
  return {};
}

}  // namespace orbana::installer::platform
