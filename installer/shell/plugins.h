#pragma once
// The page-facing plug-in roles that need no window: the key-value store
// ("plugin:store|…") and process control ("plugin:process|exit",
// "plugin:process|restart"). The GTK shell routes granted calls of these
// two plug-ins here after the guard has let them through.
//
//   PluginServices plugins(app_data_dir, {.exit = ..., .restart = ...});
//   if (plugins.handles(key)) reply(plugins.call(key, args));
//
// Store commands, arguments as JSON object members:
//   load      {path, defaults?: object, autoSave?: bool} -> resource id
//             (the same id again for a path already loaded; the file is
//             then not read again)
//   get_store {path}                -> resource id, or null when not loaded
//   set       {rid, key, value}     -> null
//   get       {rid, key}            -> the value, or null when absent
//   has       {rid, key}            -> bool
//   delete    {rid, key}            -> bool: whether the key was there
//   clear     {rid}                 -> null; every key removed
//   reset     {rid}                 -> null; back to the load's defaults
//   keys | values | entries | length {rid} -> [key…] | [value…] |
//             [[key, value]…] | count, in insertion order
//   reload    {rid}                 -> null; reread from the file, unsaved
//             changes dropped
//   save      {rid}                 -> null; written now
// A store's `path` is one file name ([A-Za-z0-9._-], not starting with a
// dot) in the app data folder; the file holds one JSON object. A file that
// is missing reads as the defaults; one that is not a JSON object makes
// load/reload fail and is left untouched. With autoSave (the default) each
// change is written before its reply. Writes go to a temporary name,
// are fsynced and renamed over the file, so it is never half written.
//
// Process commands:
//   exit    {code?: int} -> does not reply; the program ends with `code` (0)
//   restart {}           -> does not reply; the program is started again in
//                           place (same id, arguments and environment)
//
// Thread safety: call() may be called from any thread; store calls are
// serialised by one lock.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "services/shell_port.h"

namespace orbana::installer::shell {

struct ProcessHooks {
  // Ends the program with the code; does not return.
  std::function<void(int code)> exit;
  // Starts the program again in place; returns only on failure, with the
  // reason.
  std::function<std::string()> restart;
};

class PluginServices {
 public:
  PluginServices(std::string store_dir, ProcessHooks process);
  ~PluginServices();

  // True for the store and process command keys served here.
  static bool handles(std::string_view key);
  // Runs one call; the value to reply, or the failure text.
  ShellResult<Json> call(std::string_view key, const Json& args);

 private:
  struct Store;

  ShellResult<Json> store_call(std::string_view command, const Json& args);
  ShellResult<Json> process_call(std::string_view command, const Json& args);
  ShellResult<Json> load(const Json& args);
  ShellResult<void> save(const Store& store) const;
  ShellResult<Json> read_file(const std::string& name) const;

  std::string dir_;
  ProcessHooks process_;
  std::mutex mu_;
  std::map<std::int64_t, std::unique_ptr<Store>> stores_;  // by resource id
  std::int64_t next_rid_ = 1;
};

// execv of /proc/self/exe with `args`; returns the reason when it fails.
std::string restart_in_place(const std::vector<std::string>& args);

}  // namespace orbana::installer::shell
