/*
 * Turns JSON into typed installer records, and turns records back into JSON or into debug text.
 * Request text passes parse_strict first, then a read function that wraps one object in a Reader,
 * takes the members in a fixed order and returns the Reader's message at the first failure. Nested
 * records have their own read functions, whose errors travel up unchanged. Repeated keys can be
 * caught only in parse_strict, because a Json value no longer shows them. On the way out, each
 * to_json sets its keys in output order and decides whether an empty optional becomes null or is
 * left out.
 */
#include "services/records.h"

#include <set>
#include <vector>

#include "services/debug_form.h"

namespace orbana::installer {

namespace {

// Rejects a key that an object already holds; otherwise builds nothing
// (the document is parsed again by nlohmann once it passes).
class DuplicateKeyCheck : public nlohmann::json_sax<Json> {
 public:
  // Filled when key or parse_error stops the parse; parse_strict hands it to its caller.
  std::string error;

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override {
    // One set per open object, so the same name may appear in a parent and its child:
    // {"a":{"a":1}} passes, {"a":1,"a":2} does not.
    keys_.emplace_back();
    return true;
  }
  bool key(string_t& k) override {
    // A key event comes only inside an object, after start_object has pushed a set, so back() has
    // an element to return. Returning false ends the parse at the first repeat.
    if (!keys_.back().insert(k).second) {
      error = "duplicate field `" + k + "`";
      return false;
    }
    return true;
  }
  bool end_object() override {
    keys_.pop_back();
    return true;
  }
  // Arrays push nothing: their elements have no keys, and objects among them open their own sets.
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    error = ex.what();
    return false;
  }

 private:
  std::vector<std::set<std::string>> keys_;
};

std::string type_of(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "boolean";
    case Json::value_t::number_integer:
    // The library stores non-negative and negative integers as two types; messages use one word
    // for both.
    case Json::value_t::number_unsigned: return "integer";
    case Json::value_t::number_float: return "floating point";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    default: return "value";
  }
}

// Builds, for example, "invalid type: null, expected a boolean at `keepData`". An empty key drops
// the " at" part, for a value that is the whole record and not a member.
std::string type_error(std::string_view key, const Json& got, std::string_view want) {
  std::string msg = "invalid type: " + type_of(got) + ", expected " + std::string(want);
  if (!key.empty()) msg += " at `" + std::string(key) + "`";
  return msg;
}

// Strict reads of one member. Each returns false with `err` set on failure.
class Reader {
 public:
  // Keeps a reference, not a copy, so the Json must outlive the Reader.
  explicit Reader(const Json& obj) : obj_(obj) {}
  std::string err;

  bool ok() const { return err.empty(); }

  bool text(std::string_view key, std::string& out) {
    const Json* v = required(key);
    if (!v) return false;
    return take_text(key, *v, out);
  }
  // Absent and null both succeed and leave out untouched, so the caller's field keeps the value it
  // had.
  bool opt_text(std::string_view key, std::optional<std::string>& out) {
    const Json* v = find(key);
    if (!v || v->is_null()) return true;
    std::string s;
    if (!take_text(key, *v, s)) return false;
    out = std::move(s);
    return true;
  }
  // A boolean with a default: absent takes the default, null rejects.
  bool flag(std::string_view key, bool& out, std::optional<bool> dflt) {
    const Json* v = dflt ? find(key) : required(key);
    // A null pointer means either a missing required member, where err is set, or an absent one
    // with a default, where it is not. Checking err first separates the two, so the dereference of
    // dflt below is reached only when there is a default.
    if (!ok()) return false;
    if (!v) {
      out = *dflt;
      return true;
    }
    if (!v->is_boolean()) return fail(type_error(key, *v, "a boolean"));
    out = v->get<bool>();
    return true;
  }
  // Reads an integer from 0 to max. When optional, absent and null succeed with present false and
  // out unchanged, so the caller must look at present before using out. With max 0xFFFF, 65535 is
  // taken and 65536 gives "invalid value: integer `65536`, expected u16 at `serverPort`".
  bool unsigned_int(std::string_view key, std::uint64_t& out, std::uint64_t max, bool optional, bool& present) {
    const Json* v = optional ? find(key) : required(key);
    present = false;
    if (!ok()) return false;
    if (!v || (optional && v->is_null())) return true;
    if (v->is_number_unsigned()) {
      const auto n = v->get<std::uint64_t>();
      if (n > max) return fail("invalid value: integer `" + std::to_string(n) + "`, expected u" + bits(max) + " at `" +
                               std::string(key) + "`");
      out = n;
      present = true;
      return true;
    }
    // is_number_integer is also true for unsigned values, so this test has to follow the unsigned
    // branch. From parsed text only negatives arrive here, such as -1, and the message can show
    // the number itself.
    if (v->is_number_integer()) {
      return fail("invalid value: integer `" + std::to_string(v->get<std::int64_t>()) + "`, expected u" + bits(max) +
                  " at `" + std::string(key) + "`");
    }
    // Fractions and exponents end here too: 1e3 parses as floating point and is rejected although
    // its value is whole.
    return fail(type_error(key, *v, "u" + bits(max)));
  }
  // Only absence fails here. A member holding null is returned like any other, and the caller's
  // type check rejects it.
  const Json* required(std::string_view key) {
    const Json* v = find(key);
    if (!v) {
      fail("missing field `" + std::string(key) + "`");
      return nullptr;
    }
    return v;
  }
  const Json* find(std::string_view key) const {
    auto it = obj_.find(key);
    // Points into the object that was read, so the pointer lasts only while that object is
    // unchanged.
    return it == obj_.end() ? nullptr : &*it;
  }
  bool fail(std::string m) {
    // The first message wins; a later failure does not overwrite it. The constant false lets
    // callers fail and return in one statement.
    if (err.empty()) err = std::move(m);
    return false;
  }

 private:
  // Names the width for messages from the limit. A limit other than the 16-bit and 32-bit maximums
  // is reported as 64.
  static std::string bits(std::uint64_t max) {
    return max == 0xFFFF ? "16" : max == 0xFFFFFFFFull ? "32" : "64";
  }
  bool take_text(std::string_view key, const Json& v, std::string& out) {
    if (!v.is_string()) return fail(type_error(key, v, "a string"));
    out = v.get<std::string>();
    return true;
  }
  const Json& obj_;
};

// T appears only in the return type and cannot be deduced, so callers name it. An array gives
// "invalid type: array, expected a map".
template <class T>
ReadResult<T> not_object(const Json& j) {
  return tl::unexpected(type_error("", j, "a map"));
}

}  // namespace

ReadResult<Json> parse_strict(std::string_view text) {
  DuplicateKeyCheck check;
  // The first pass exists for the key check, since the library's own parse accepts a repeated key
  // without complaint. It covers the whole text, so a repeat inside a member that the readers skip
  // is refused as well.
  if (!Json::sax_parse(text, &check)) return tl::unexpected(check.error.empty() ? "invalid JSON" : check.error);
  // With exceptions off, a failure would yield a discarded value instead of a throw; the same text
  // has already passed the parser above.
  return Json::parse(text, nullptr, false);
}

ReadResult<DatabaseConfigInput> read_database_config(const Json& j) {
  if (!j.is_object()) return not_object<DatabaseConfigInput>(j);
  Reader r(j);
  DatabaseConfigInput out;
  if (!r.text("type", out.type)) return tl::unexpected(r.err);
  return out;
}

// Both members are required: passing nullopt as the default makes a missing "installed" an error
// and not false.
ReadResult<DependencyStatus> read_dependency_status(const Json& j) {
  if (!j.is_object()) return not_object<DependencyStatus>(j);
  Reader r(j);
  DependencyStatus out;
  if (!r.text("key", out.key) || !r.flag("installed", out.installed, std::nullopt)) return tl::unexpected(r.err);
  return out;
}

// The order of the reads decides which message comes back when several members are wrong: a bad
// installDir is reported before a missing database. Keys not asked for are never looked at.
ReadResult<InstallConfig> read_install_config(const Json& j) {
  if (!j.is_object()) return not_object<InstallConfig>(j);
  Reader r(j);
  InstallConfig c;
  bool present = false;
  std::uint64_t port = 0;
  if (!r.text("installDir", c.install_dir) || !r.text("installMode", c.install_mode) ||
      !r.opt_text("installType", c.install_type) || !r.opt_text("oldInstallDir", c.old_install_dir)) {
    return tl::unexpected(r.err);
  }
  // Absent leaves the list empty, but null is not an array and is rejected. One bad element
  // rejects the whole config, and its message names the element's key without its index.
  if (const Json* deps = r.find("dependencies")) {
    if (!deps->is_array()) return tl::unexpected(type_error("dependencies", *deps, "a sequence"));
    for (const Json& d : *deps) {
      auto s = read_dependency_status(d);
      if (!s) return tl::unexpected(s.error());
      c.dependencies.push_back(std::move(*s));
    }
  }
  // For "database":null this succeeds, and read_database_config then answers "invalid type: null,
  // expected a map".
  const Json* db = r.required("database");
  if (!db) return tl::unexpected(r.err);
  auto dbc = read_database_config(*db);
  if (!dbc) return tl::unexpected(dbc.error());
  c.database = std::move(*dbc);
  if (!r.unsigned_int("serverPort", port, 0xFFFF, true, present)) return tl::unexpected(r.err);
  // The limit of 0xFFFF was applied in the read, so the cast loses nothing. Port 0 is in range and
  // is stored, distinct from no port.
  if (present) c.server_port = static_cast<std::uint16_t>(port);
  // An absent flag is overwritten with the default given here, so a change to the member
  // initialisers in InstallConfig has to be made here too.
  if (!r.flag("createShortcut", c.create_shortcut, true) || !r.flag("launchNow", c.launch_now, false) ||
      !r.flag("keepData", c.keep_data, false) || !r.opt_text("configYaml", c.config_yaml) ||
      !r.opt_text("currentVersion", c.current_version) || !r.opt_text("newVersion", c.new_version)) {
    return tl::unexpected(r.err);
  }
  return c;
}

ReadResult<InstallConfig> read_install_config_text(std::string_view text) {
  auto j = parse_strict(text);
  if (!j) return tl::unexpected(j.error());
  return read_install_config(*j);
}

ReadResult<RunningAgentInstance> read_running_agent(const Json& j) {
  if (!j.is_object()) return not_object<RunningAgentInstance>(j);
  Reader r(j);
  RunningAgentInstance a;
  bool present = false;
  // The duration is required, so success already implies present and the flag is not consulted.
  // UINT64_MAX as the limit leaves only the type and sign to check.
  if (!r.text("invocationId", a.invocation_id) || !r.text("agentName", a.agent_name) ||
      !r.text("projectName", a.project_name) || !r.text("threadTitle", a.thread_title) ||
      !r.text("startedAt", a.started_at) ||
      !r.unsigned_int("runningDurationSeconds", a.running_duration_seconds, UINT64_MAX, false, present)) {
    return tl::unexpected(r.err);
  }
  return a;
}

namespace {
// For records whose keys must always appear; InstallProgress and InstallResult omit the key
// instead.
Json opt_or_null(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }
}  // namespace

Json to_json(const DependencyInfo& v) {
  Json j = Json::object();
  j["key"] = v.key;
  j["name"] = v.name;
  j["installed"] = v.installed;
  j["version"] = opt_or_null(v.version);
  return j;
}

Json to_json(const InstallInfo& v) {
  Json j = Json::object();
  j["installed"] = v.installed;
  j["installDir"] = opt_or_null(v.install_dir);
  j["version"] = opt_or_null(v.version);
  // Three states: null when unknown to the record, otherwise false or true. The condition tests
  // whether a value is held, not the value.
  j["hasData"] = v.has_data ? Json(*v.has_data) : Json(nullptr);
  return j;
}

Json to_json(const DiskSpaceInfo& v) {
  Json j = Json::object();
  j["free"] = v.free;
  j["total"] = v.total;
  return j;
}

Json to_json(const InstallProgress& v) {
  Json j = Json::object();
  j["step"] = v.step;
  j["status"] = v.status;
  if (v.progress) j["progress"] = *v.progress;
  if (v.message) j["message"] = *v.message;
  if (v.details) j["details"] = *v.details;
  return j;
}

Json to_json(const DbChange& v) {
  Json j = Json::object();
  j["version"] = v.version;
  j["files"] = v.files;
  return j;
}

Json to_json(const InstallResult& v) {
  Json j = Json::object();
  j["success"] = v.success;
  if (v.error) j["error"] = *v.error;
  if (v.db_changes) {
    // Starting from an array keeps an empty list as []; a default Json with nothing pushed would
    // be written as null. No list at all omits the key.
    Json list = Json::array();
    for (const auto& c : *v.db_changes) list.push_back(to_json(c));
    j["dbChanges"] = std::move(list);
  }
  return j;
}

Json to_json(const RunningAgentInstance& v) {
  Json j = Json::object();
  j["invocationId"] = v.invocation_id;
  j["agentName"] = v.agent_name;
  j["projectName"] = v.project_name;
  j["threadTitle"] = v.thread_title;
  j["startedAt"] = v.started_at;
  j["runningDurationSeconds"] = v.running_duration_seconds;
  return j;
}

// The sorting is done by hand through the order of assignment, so a new field must go in its
// alphabetical place here as well as into to_json.
Json to_json_sorted(const RunningAgentInstance& v) {
  Json j = Json::object();
  j["agentName"] = v.agent_name;
  j["invocationId"] = v.invocation_id;
  j["projectName"] = v.project_name;
  j["runningDurationSeconds"] = v.running_duration_seconds;
  j["startedAt"] = v.started_at;
  j["threadTitle"] = v.thread_title;
  return j;
}

// The library's default handler throws on invalid UTF-8; replace keeps dump going. The false
// argument leaves non-ASCII characters unescaped.
std::string write_json(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string debug_text(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  std::string out = "\"";
  // The unsigned type matters: as signed char, bytes from 0x80 up would be negative, pass the test
  // for control characters and break UTF-8 text, which is meant to go through byte by byte.
  for (unsigned char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\u{";
          if (c >= 0x10) out += hex[c >> 4];
          out += hex[c & 0xf];
          out += "}";
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string debug(const DatabaseConfigInput& v) { return DebugRecord("DatabaseConfigInput").field("type", v.type).str(); }

std::string debug(const DependencyStatus& v) {
  return DebugRecord("DependencyStatus").field("key", v.key).field("installed", v.installed).str();
}

std::string debug(const InstallConfig& v, bool with_config_yaml) {
  DebugRecord d("InstallConfig");
  d.field("install_dir", v.install_dir)
      .field("install_mode", v.install_mode)
      .field("install_type", v.install_type)
      .field("old_install_dir", v.old_install_dir)
      .field("dependencies", v.dependencies)
      .field("database", v.database)
      .field("server_port", v.server_port)
      .field("create_shortcut", v.create_shortcut)
      .field("launch_now", v.launch_now)
      .field("keep_data", v.keep_data);
  // A missing config_yaml takes the first branch even when the text is withheld, as there is
  // nothing to hide. Otherwise only the byte count is given: "secret: 1" becomes Some(<9 bytes>).
  if (with_config_yaml || !v.config_yaml) {
    d.field("config_yaml", v.config_yaml);
  } else {
    d.raw("config_yaml", "Some(<" + std::to_string(v.config_yaml->size()) + " bytes>)");
  }
  return d.field("current_version", v.current_version).field("new_version", v.new_version).str();
}

std::string debug(const InstallProgress& v) {
  return DebugRecord("InstallProgress")
      .field("step", v.step)
      .field("status", v.status)
      .field("progress", v.progress)
      .field("message", v.message)
      .field("details", v.details)
      .str();
}

std::string debug(const DbChange& v) {
  return DebugRecord("DbChange").field("version", v.version).field("files", v.files).str();
}

std::string debug(const InstallResult& v) {
  return DebugRecord("InstallResult")
      .field("success", v.success)
      .field("error", v.error)
      .field("db_changes", v.db_changes)
      .str();
}

}  // namespace orbana::installer
