/*
 * Runs the page's store and process calls. call() picks the plug-in by key prefix and passes on
 * the bare command; a Reader pulls typed arguments out of the JSON and remembers the first error,
 * which becomes the reply. store_call() holds the lock for the whole command, so load(), save()
 * and read_file() run under it and must not lock again. Loaded stores live in a map by resource
 * id; commands work on the data in memory and, with auto-save on, write the file after a change.
 * Process commands go to the hooks without the lock.
 */
#include "plugins.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <vector>

#include "platform/file_io.h"

namespace orbana::installer::shell {

namespace {

constexpr std::string_view kStorePrefix = "plugin:store|";
constexpr std::string_view kProcessPrefix = "plugin:process|";

tl::unexpected<std::string> failure(std::string text) { return tl::unexpected(std::move(text)); }

// Reads members of a call's argument object; the first failure names the
// key and the command.
class Reader {
 public:
  // After a failure, later reads return a fallback or empty value without looking at the
  // arguments, so callers may read several members in a row and test error() once before using
  // them. The command text and the arguments are not copied and must outlive the Reader.
  Reader(std::string_view command, const Json& args) : command_(command), args_(args) {}

  const Json* member(std::string_view key, bool required) {
    if (error_) return nullptr;
    const Json* m = nullptr;
    if (args_.is_object()) {
      auto it = args_.find(std::string(key));
      // An explicit null counts as absent here, so {"code": null} exits with 0.
      if (it != args_.end() && !it->is_null()) m = &*it;
    }
    if (!m && required) fail(key, "missing required key");
    return m;
  }
  std::string text(std::string_view key) {
    const Json* m = member(key, true);
    if (m && !m->is_string()) fail(key, "expected a string for");
    return m && m->is_string() ? m->get<std::string>() : std::string();
  }
  // Without a fallback the member is required. The fallback covers absence, not a wrong type,
  // which is an error.
  std::int64_t integer(std::string_view key, std::optional<std::int64_t> fallback = std::nullopt) {
    const Json* m = member(key, !fallback);
    if (!m) return fallback.value_or(0);
    if (!m->is_number_integer()) {
      fail(key, "expected an integer for");
      return 0;
    }
    return m->get<std::int64_t>();
  }
  bool boolean(std::string_view key, bool fallback) {
    const Json* m = member(key, false);
    if (!m) return fallback;
    if (!m->is_boolean()) {
      fail(key, "expected a boolean for");
      return fallback;
    }
    return m->get<bool>();
  }
  Json value(std::string_view key) {
    // A value may be null, so only absence is missing.
    if (error_) return nullptr;
    if (!args_.is_object() || !args_.contains(std::string(key))) {
      fail(key, "missing required key");
      return nullptr;
    }
    return args_.at(std::string(key));
  }
  Json object(std::string_view key) {
    const Json* m = member(key, false);
    if (!m) return Json::object();
    if (!m->is_object()) {
      fail(key, "expected an object for");
      return Json::object();
    }
    return *m;
  }

  const std::optional<std::string>& error() const { return error_; }

 private:
  void fail(std::string_view key, std::string_view reason) {
    if (!error_) error_ = std::string(reason) + " `" + std::string(key) + "` in " + std::string(command_);
  }

  std::string_view command_;
  const Json& args_;
  std::optional<std::string> error_;
};

// One plain file name: no folder, no parent, nothing hidden.
bool valid_store_name(std::string_view name) {
  // The leading-dot test rules out "." and "..", and the character set below has no slash, so the
  // name stays directly inside dir_. "settings.json" passes; ".env" and "a/b" do not.
  if (name.empty() || name.size() > 255 || name.front() == '.') return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

// `defaults` is kept apart from `data` because reset, and reload of a missing file, return to it
// long after the load.
struct PluginServices::Store {
  std::string name;
  Json defaults = Json::object();
  Json data = Json::object();
  bool auto_save = true;
};

PluginServices::PluginServices(std::string store_dir, ProcessHooks process)
    : dir_(std::move(store_dir)), process_(std::move(process)) {}

// Defined here because the map's unique_ptr needs the complete Store to destroy it, and the header
// just declares that type.
PluginServices::~PluginServices() = default;

bool PluginServices::handles(std::string_view key) {
  return key.starts_with(kStorePrefix) || key.starts_with(kProcessPrefix);
}

ShellResult<Json> PluginServices::call(std::string_view key, const Json& args) {
  if (key.starts_with(kStorePrefix)) return store_call(key.substr(kStorePrefix.size()), args);
  if (key.starts_with(kProcessPrefix)) return process_call(key.substr(kProcessPrefix.size()), args);
  return failure(std::string(key) + " is not available");
}

ShellResult<Json> PluginServices::process_call(std::string_view command, const Json& args) {
  if (command == "exit") {
    Reader in("process.exit", args);
    const std::int64_t code = in.integer("code", 0);
    if (in.error()) return failure(*in.error());
    // An exit status carries eight bits, so 256 would reach the parent as 0.
    if (code < 0 || code > 255) return failure("exit code out of range: " + std::to_string(code));
    process_.exit(static_cast<int>(code));
    return Json(nullptr);  // reached only by hooks that return (tests)
  }
  if (command == "restart") {
    // The hook returns just when restarting failed, so there is no success path here.
    std::string reason = process_.restart();
    return failure("failed to restart: " + reason);
  }
  return failure("process." + std::string(command) + " is not available");
}

ShellResult<Json> PluginServices::read_file(const std::string& name) const {
  auto bytes = platform::read_file(dir_ + "/" + name);
  if (!bytes) {
    // Null marks a missing file. File content cannot yield it, as anything but an object is
    // refused below, so callers can tell the cases apart.
    if (bytes.error() == ENOENT) return Json(nullptr);
    return failure("failed to read store " + name + ": " + std::strerror(bytes.error()));
  }
  auto parsed = parse_json(*bytes);
  if (!parsed) return failure("failed to read store " + name + ": " + parsed.error().message());
  if (!parsed->is_object()) return failure("failed to read store " + name + ": not a JSON object");
  return *parsed;
}

ShellResult<void> PluginServices::save(const Store& store) const {
  std::error_code ec;
  std::filesystem::create_directories(dir_, ec);
  if (auto w = platform::write_atomic_file(dir_ + "/" + store.name, dump_json(store.data, 2) + "\n"); !w) {
    return failure("failed to save store " + store.name + ": " + std::strerror(w.error()));
  }
  return {};
}

ShellResult<Json> PluginServices::load(const Json& args) {
  Reader in("store.load", args);
  const std::string name = in.text("path");
  Json defaults = in.object("defaults");
  const bool auto_save = in.boolean("autoSave", true);
  if (in.error()) return failure(*in.error());
  if (!valid_store_name(name)) return failure("invalid store path: " + name);
  for (const auto& [rid, s] : stores_) {
    // A second load of the same name hands back the first id; its defaults and autoSave are
    // ignored.
    if (s->name == name) return Json(rid);
  }
  auto stored = read_file(name);
  if (!stored) return tl::unexpected(stored.error());
  auto store = std::make_unique<Store>();
  store->name = name;
  store->auto_save = auto_save;
  // This copy must precede the move below, which takes the contents of `defaults`.
  store->data = stored->is_null() ? defaults : *stored;
  store->defaults = std::move(defaults);
  // Taken after the file was read, so a failed load uses up no id.
  const std::int64_t rid = next_rid_++;
  stores_.emplace(rid, std::move(store));
  return Json(rid);
}

ShellResult<Json> PluginServices::store_call(std::string_view command, const Json& args) {
  const std::string label = "store." + std::string(command);
  std::lock_guard lock(mu_);
  if (command == "load") return load(args);

  Reader in(label, args);
  if (command == "get_store") {
    const std::string name = in.text("path");
    if (in.error()) return failure(*in.error());
    for (const auto& [rid, s] : stores_) {
      if (s->name == name) return Json(rid);
    }
    return Json(nullptr);
  }

  // The commands from here on need a loaded store, so even an unrecognised command first fails on
  // a missing or unknown id.
  const std::int64_t rid = in.integer("rid");
  if (in.error()) return failure(*in.error());
  auto found = stores_.find(rid);
  if (found == stores_.end()) return failure("store not loaded: " + std::to_string(rid));
  Store& s = *found->second;

  // Changes are written at once when the store saves automatically.
  auto changed = [&](Json reply) -> ShellResult<Json> {
    if (s.auto_save) {
      if (auto w = save(s); !w) return tl::unexpected(w.error());
    }
    return reply;
  };

  if (command == "set") {
    const std::string key = in.text("key");
    // value() accepts null, so a key can hold null; get then replies the same as for an absent
    // key, and has tells them apart.
    Json value = in.value("value");
    if (in.error()) return failure(*in.error());
    s.data[key] = std::move(value);
    return changed(nullptr);
  }
  if (command == "get" || command == "has" || command == "delete") {
    const std::string key = in.text("key");
    if (in.error()) return failure(*in.error());
    auto it = s.data.find(key);
    const bool present = it != s.data.end();
    if (command == "get") return present ? *it : Json(nullptr);
    if (command == "has") return Json(present);
    // Nothing changed, so the file is not rewritten.
    if (!present) return Json(false);
    s.data.erase(key);
    return changed(true);
  }
  if (command == "clear") {
    s.data = Json::object();
    return changed(nullptr);
  }
  if (command == "reset") {
    s.data = s.defaults;
    return changed(nullptr);
  }
  if (command == "keys" || command == "values" || command == "entries") {
    Json list = Json::array();
    for (const auto& [k, v] : s.data.items()) {
      if (command == "keys") list.push_back(k);
      else if (command == "values") list.push_back(v);
      else list.push_back(Json::array({k, v}));
    }
    return list;
  }
  if (command == "length") return Json(s.data.size());
  if (command == "reload") {
    auto stored = read_file(s.name);
    if (!stored) return tl::unexpected(stored.error());
    // Replaced once the read has succeeded; after a failure the data in memory stays as it was.
    s.data = stored->is_null() ? s.defaults : *stored;
    return Json(nullptr);
  }
  if (command == "save") {
    if (auto w = save(s); !w) return tl::unexpected(w.error());
    return Json(nullptr);
  }
  return failure(label + " is not available");
}

std::string restart_in_place(const std::vector<std::string>& args) {
  // argv points into the strings of `args`, so these must stay unchanged until execv has run. The
  // list ends with the null pointer execv requires.
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // exec replaces the process image without flushing stdio, so buffered output would be lost.
  std::fflush(nullptr);
  ::execv("/proc/self/exe", argv.data());
  // Reached just when execv failed, since success does not return.
  return std::strerror(errno);
}

}  // namespace orbana::installer::shell
