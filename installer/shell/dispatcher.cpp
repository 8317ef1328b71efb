/*
 * Runs the page's named commands on thread pools and answers a call through its Reply.
 * Dispatcher::dispatch looks the name up in a static table, counts the call as running and queues
 * a task; there run_body wraps the payload in an Args and calls the table's function, whose result
 * goes to Reply::send. Args keeps the first argument error, which the body returns as its own
 * failure. Sync commands share one thread, the others use the async pool, and AsyncBlocking bodies
 * move on to a third. The running count lets the destructor wait for open calls before the pools
 * shut down.
 */
#include "dispatcher.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <exception>
#include <future>
#include <mutex>
#include <unordered_map>

#include "services/dependency.h"

namespace orbana::installer::shell {

// ---- Reply -----------------------------------------------------------------

Reply& Reply::operator=(Reply&& other) noexcept {
  // Self-assignment must not touch the pending call. In any other case a call still open here is
  // answered first, because its callback is about to be overwritten.
  if (this != &other) {
    if (send_) fail("the call was replaced before it was answered");
    send_ = std::move(other.send_);
    // A moved-from function may still be callable; without this line both replies could answer the
    // same call.
    other.send_ = nullptr;
  }
  return *this;
}

// A Reply dropped unanswered, for example with a task that never ran, still gives the caller an
// error.
Reply::~Reply() {
  if (send_) fail("the command ended without a reply");
}

void Reply::ok(Json value) {
  if (!send_) return;
  // The callback is taken out and cleared before it is called, so a second ok() or fail(), even
  // from inside the callback, does nothing.
  auto send = std::move(send_);
  send_ = nullptr;
  send(true, std::move(value));
}

void Reply::fail(std::string text) {
  if (!send_) return;
  auto send = std::move(send_);
  send_ = nullptr;
  send(false, Json(std::move(text)));
}

void Reply::send(const commands::CommandResult& result) {
  if (result) {
    ok(*result);
  } else {
    fail(result.error());
  }
}

std::string_view kind_name(Kind k) {
  // There is no default case, so a compiler can warn about a kind left out here.
  switch (k) {
    case Kind::Sync: return "sync";
    case Kind::Async: return "async";
    case Kind::AsyncBlocking: return "async-blocking";
  }
  return "sync";
}

std::string command_not_found(std::string_view name) { return "Command " + std::string(name) + " not found"; }

// ---- Args ------------------------------------------------------------------

void Args::fail(std::string_view key, std::string_view reason) {
  // The first failure wins; later ones cannot replace its text.
  if (!error_) {
    error_ = "invalid args `" + std::string(key) + "` for command `" + std::string(command_) + "`: " + std::string(reason);
  }
}

// Has three outcomes: nullopt when the read failed and the error is set, a null pointer when an
// optional key is missing or null, else the value. The pointer leads into the payload and is good
// only as long as that is.
std::optional<const Json*> Args::member(std::string_view key, bool required) {
  // After one failure each later read fails too, so a body may read several arguments and check
  // once.
  if (error_) return std::nullopt;
  if (std::holds_alternative<RawBytes>(payload_)) {
    fail(key, "command " + std::string(command_) + " expected a value for key " + std::string(key) +
                  " but the IPC call used a bytes payload");
    return std::nullopt;
  }
  const Json& p = std::get<Json>(payload_);
  const Json* m = nullptr;
  // A JSON payload that is not an object counts as having no members: optional keys read as
  // absent, required ones fail as missing.
  if (p.is_object()) {
    auto it = p.find(std::string(key));
    if (it != p.end()) m = &*it;
  }
  if (!m) {
    if (required) {
      fail(key, "command " + std::string(command_) + " missing required key " + std::string(key));
      return std::nullopt;
    }
    return nullptr;
  }
  // A null under a required key is passed on, so the typed reader reports it, as in "invalid type:
  // null, expected a string".
  if (!required && m->is_null()) return nullptr;
  return m;
}

namespace {
std::string_view json_type(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "integer";
    case Json::value_t::number_float: return "floating point";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

std::string got(const Json& j) { return "invalid type: " + std::string(json_type(j)); }
}  // namespace

std::optional<std::string> Args::text(std::string_view key) {
  auto m = member(key, true);
  if (!m) return std::nullopt;
  if (!(*m)->is_string()) {
    fail(key, got(**m) + ", expected a string");
    return std::nullopt;
  }
  return (*m)->get<std::string>();
}

// The outer optional tells whether the read succeeded, the inner one whether a value was given. A
// key that is null gives a filled outer optional with an empty inner one.
std::optional<std::optional<std::string>> Args::opt_text(std::string_view key) {
  auto m = member(key, false);
  if (!m) return std::nullopt;
  if (!*m) return std::optional<std::string>{};
  if (!(*m)->is_string()) {
    fail(key, got(**m) + ", expected a string");
    return std::nullopt;
  }
  return std::optional<std::string>((*m)->get<std::string>());
}

std::optional<bool> Args::boolean(std::string_view key) {
  auto m = member(key, true);
  if (!m) return std::nullopt;
  if (!(*m)->is_boolean()) {
    fail(key, got(**m) + ", expected a boolean");
    return std::nullopt;
  }
  return (*m)->get<bool>();
}

std::optional<std::optional<std::uint16_t>> Args::opt_port(std::string_view key) {
  auto m = member(key, false);
  if (!m) return std::nullopt;
  std::optional<std::optional<std::uint16_t>> port;
  if (!*m) {
    // Built in place: copying an empty inner value trips a false
    // "may be used uninitialized" warning of optimising builds.
    port.emplace();
    return port;
  }
  const Json& v = **m;
  // The JSON parser stores non-negative integers as unsigned. So 65535 passes, 65536 and -1 get
  // the "invalid value" text below, and 80.5 gets "invalid type: floating point".
  if (v.is_number_unsigned() && v.get<std::uint64_t>() <= 65535) {
    return std::optional<std::uint16_t>(static_cast<std::uint16_t>(v.get<std::uint64_t>()));
  }
  if (v.is_number_integer()) {
    fail(key, "invalid value: integer `" + v.dump() + "`, expected u16");
  } else {
    fail(key, got(v) + ", expected u16");
  }
  return std::nullopt;
}

std::optional<std::optional<DatabaseConfigInput>> Args::opt_database(std::string_view key) {
  auto m = member(key, false);
  if (!m) return std::nullopt;
  if (!*m) return std::optional<DatabaseConfigInput>{};
  // The reader's own error text becomes the reason; fail() puts the key and the command name in
  // front of it.
  auto r = read_database_config(**m);
  if (!r) {
    fail(key, r.error());
    return std::nullopt;
  }
  return std::optional<DatabaseConfigInput>(std::move(*r));
}

std::optional<InstallConfig> Args::install_config(std::string_view key) {
  auto m = member(key, true);
  if (!m) return std::nullopt;
  auto r = read_install_config(**m);
  if (!r) {
    fail(key, r.error());
    return std::nullopt;
  }
  return std::move(*r);
}

// ---- the table -------------------------------------------------------------

namespace {

// Both are held by reference, so the host and the state have to outlive the Dispatcher.
struct Env {
  Host& host;
  AppState& state;
};

using Body = commands::CommandResult (*)(Env&, Args&);

struct Command {
  Dispatcher::Entry entry;
  Body body;
};

// Meant for use after a failed read, when the Args holds an error text.
commands::CommandResult arg_failure(const Args& a) { return tl::unexpected(a.error()); }

namespace c = commands;

// In the order the page's contract lists them.
const std::vector<Command>& commands_table() {
  // Built on first use and constant from then on, so pointers to its elements and views of their
  // names stay good until the program exits.
  static const std::vector<Command> table = {
      {{"is_launcher_mode", Kind::Sync, {}}, [](Env& e, Args&) { return c::is_launcher_mode(e.state); }},
      {{"get_app_path", Kind::Sync, {}}, [](Env& e, Args&) { return c::get_app_path(e.host); }},
      {{"get_install_dir", Kind::Sync, {}}, [](Env& e, Args&) { return c::get_install_dir(e.state); }},
      {{"get_resource_path", Kind::Sync, {}}, [](Env& e, Args&) { return c::get_resource_path(e.host); }},
      {{"get_version", Kind::Sync, {}}, [](Env& e, Args&) { return c::get_version(e.host); }},
      {{"select_directory", Kind::AsyncBlocking, {"defaultPath"}},
       [](Env& e, Args& a) {
         // An omitted or null defaultPath is no failure: it reaches select_directory as an empty
         // optional.
         auto start = a.opt_text("defaultPath");
         if (!start) return arg_failure(a);
         return c::select_directory(e.host, *start);
       }},
      {{"get_disk_space", Kind::Sync, {"path"}},
       [](Env& e, Args& a) {
         auto path = a.text("path");
         if (!path) return arg_failure(a);
         return c::get_disk_space(e.host, *path);
       }},
      {{"generate_config_preview", Kind::Sync, {"installDir", "database", "serverPort"}},
       [](Env& e, Args& a) {
         auto dir = a.opt_text("installDir");
         auto db = a.opt_database("database");
         auto port = a.opt_port("serverPort");
         // One check covers all three reads, and they may be dereferenced only past it. What is
         // handed on are the inner optionals, empty for arguments the page left out.
         if (a.failed()) return arg_failure(a);
         return c::generate_config_preview(e.host, *dir, *db, *port);
       }},
      {{"read_existing_config", Kind::Sync, {"installDir"}},
       [](Env&, Args& a) {
         auto dir = a.text("installDir");
         if (!dir) return arg_failure(a);
         return c::read_existing_config(*dir);
       }},
      {{"start_installation", Kind::Async, {"config"}},
       [](Env& e, Args& a) {
         auto config = a.install_config("config");
         if (!config) return arg_failure(a);
         return c::start_installation(e.host, *config);
       }},
      {{"create_shortcut", Kind::Sync, {"path"}},
       [](Env& e, Args& a) {
         auto path = a.text("path");
         if (!path) return arg_failure(a);
         return c::create_shortcut(e.host, *path);
       }},
      {{"confirm_uninstall", Kind::AsyncBlocking, {}}, [](Env& e, Args&) { return c::confirm_uninstall(e.host); }},
      {{"run_uninstall", Kind::Async, {"installDir", "keepData"}},
       [](Env& e, Args& a) {
         auto dir = a.text("installDir");
         auto keep = a.boolean("keepData");
         // If installDir failed, keepData was not looked at and the error names installDir.
         if (a.failed()) return arg_failure(a);
         return c::run_uninstall(e.host, *dir, *keep);
       }},
      {{"uninstall", Kind::Async, {"keepData"}},
       [](Env& e, Args& a) {
         auto keep = a.boolean("keepData");
         if (!keep) return arg_failure(a);
         return c::uninstall(e.host, *keep);
       }},
      {{"start_service", Kind::Async, {}}, [](Env& e, Args&) { return c::start_service(e.host, e.state); }},
      {{"stop_service", Kind::Async, {}}, [](Env& e, Args&) { return c::stop_service(e.host, e.state); }},
      {{"get_service_status", Kind::Sync, {}}, [](Env& e, Args&) { return c::get_service_status(e.host, e.state); }},
      {{"get_running_agents", Kind::Async, {}}, [](Env& e, Args&) { return c::get_running_agents(e.host, e.state); }},
      {{"check_dependency", Kind::Sync, {"key"}},
       [](Env&, Args& a) {
         auto key = a.text("key");
         if (!key) return arg_failure(a);
         return c::check_dependency(*key);
       }},
      {{"install_dependency", Kind::AsyncBlocking, {"key"}},
       [](Env& e, Args& a) {
         auto key = a.text("key");
         if (!key) return arg_failure(a);
         return c::install_dependency(e.host, *key);
       }},
      {{"read_config_file", Kind::Sync, {}}, [](Env& e, Args&) { return c::read_config_file(e.state); }},
      {{"save_config", Kind::Async, {"yaml"}},
       [](Env& e, Args& a) {
         auto yaml = a.text("yaml");
         if (!yaml) return arg_failure(a);
         return c::save_config(e.state, *yaml);
       }},
      {{"get_existing_config", Kind::Sync, {}}, [](Env& e, Args&) { return c::get_existing_config(e.state); }},
      {{"open_logs", Kind::Async, {}}, [](Env& e, Args&) { return c::open_logs(e.state); }},
      {{"open_data_dir", Kind::Async, {}}, [](Env& e, Args&) { return c::open_data_dir(e.state); }},
      {{"open_config", Kind::Async, {}}, [](Env& e, Args&) { return c::open_config(e.state); }},
      {{"open_console", Kind::Async, {}}, [](Env& e, Args&) { return c::open_console(e.state); }},
      {{"window_minimize", Kind::Async, {}}, [](Env& e, Args&) { return c::window_minimize(e.host.shell); }},
      {{"window_maximize", Kind::Async, {}}, [](Env& e, Args&) { return c::window_maximize(e.host.shell); }},
      {{"window_close", Kind::Async, {}}, [](Env& e, Args&) { return c::window_close(e.host.shell); }},
      {{"check_installed", Kind::Sync, {}}, [](Env& e, Args&) { return c::check_installed(e.host); }},
      {{"check_old_vexil", Kind::Sync, {}}, [](Env& e, Args&) { return c::check_old_vexil(e.host); }},
      {{"uninstall_old_vexil", Kind::Sync, {}}, [](Env& e, Args&) { return c::uninstall_old_vexil(e.host); }},
      {{"clean_registry", Kind::Sync, {}}, [](Env& e, Args&) { return c::clean_registry(e.host); }},
      {{"remove_shortcuts", Kind::Sync, {}}, [](Env&, Args&) { return c::remove_shortcuts(); }},
      {{"get_startup_action", Kind::Sync, {}}, [](Env& e, Args&) { return c::get_startup_action(e.host); }},
      {{"check_all_dependencies", Kind::Sync, {}},
       [](Env&, Args&) -> c::CommandResult { return check_all_dependencies(); }},
  };
  return table;
}

// Runs a body, turning an escaping exception into a failure text.
c::CommandResult run_body(const Command& cmd, Env& env, const Payload& payload) {
  // Exceptions have to stop here: on the blocking pool one would leave the promise in dispatch()
  // unset, with an async thread still waiting for it.
  try {
    Args args(cmd.entry.name, payload);
    return cmd.body(env, args);
  } catch (const std::exception& e) {
    return tl::unexpected("command " + std::string(cmd.entry.name) + " failed: " + e.what());
  } catch (...) {
    return tl::unexpected("command " + std::string(cmd.entry.name) + " failed");
  }
}

}  // namespace

// The probes run one after another on the calling thread, and the list keeps the order of the keys
// below.
Json check_all_dependencies() {
  Json list = Json::array();
  for (const char* key : {"node", "git", "claude", "opencode"}) list.push_back(to_json(probe_dependency(key)));
  return list;
}

// ---- Dispatcher ------------------------------------------------------------

struct Dispatcher::Impl {
  // Thread counts of zero are raised to one, since a pool without threads would leave its calls
  // waiting. The single sync thread means that Sync commands do not overlap one another.
  Impl(Host& h, AppState& s, const Options& o)
      : env{h, s},
        sync_pool(1, "installer-sync"),
        async_pool(std::max<std::size_t>(1, o.async_threads), "installer-async"),
        blocking_pool(std::max<std::size_t>(1, o.blocking_threads), "installer-block") {
    // The map holds views and pointers into the static table, not copies. Were a name listed
    // twice, emplace would keep the first.
    for (const auto& cmd : commands_table()) by_name.emplace(cmd.entry.name, &cmd);
  }

  void started() {
    std::lock_guard lock(mu);
    ++running;
  }
  // Has to be called once for each started(). Notifying under the lock keeps wait_idle() from
  // returning, and Impl from being destroyed, while the condition variable is still in use.
  void finished() {
    std::lock_guard lock(mu);
    if (--running == 0) idle.notify_all();
  }

  Env env;
  std::unordered_map<std::string_view, const Command*> by_name;
  TaskPool sync_pool;
  TaskPool async_pool;
  TaskPool blocking_pool;
  std::mutex mu;
  std::condition_variable idle;
  std::size_t running = 0;
};

Dispatcher::Dispatcher(Host& host, AppState& state, Options options)
    : impl_(std::make_unique<Impl>(host, state, options)) {}

Dispatcher::~Dispatcher() {
  // Open calls finish first, so an AsyncBlocking task still finds the blocking pool running. The
  // pools are then shut down by hand because mu and idle are declared after them and so would be
  // destroyed before them.
  wait_idle();
  impl_->sync_pool.shutdown();
  impl_->async_pool.shutdown();
  impl_->blocking_pool.shutdown();
}

const std::vector<Dispatcher::Entry>& Dispatcher::table() {
  static const std::vector<Entry> entries = [] {
    std::vector<Entry> out;
    for (const auto& cmd : commands_table()) out.push_back(cmd.entry);
    return out;
  }();
  return entries;
}

// False means the name is unknown and nothing was queued. True means only that the name was found:
// the answer comes later through the reply, and is an error if the pool refuses the task.
bool Dispatcher::dispatch(Call call) {
  auto it = impl_->by_name.find(call.name);
  if (it == impl_->by_name.end()) {
    call.reply.release();
    return false;
  }
  const Command* cmd = it->second;
  // A bare pointer is enough, because the destructor waits for the running count to reach zero
  // before impl_ goes.
  Impl* impl = impl_.get();
  // Counted before the task is queued: a quick task could otherwise reach finished() first and
  // wrap the unsigned count below zero.
  impl->started();
  // The task owns the call; its Reply answers even if the body never does.
  auto task = [impl, cmd, call = std::make_shared<Call>(std::move(call))]() mutable {
    // This async thread waits while the body runs on the blocking pool, so such a call occupies a
    // thread in both. The inner lambda can capture by reference because result.get() keeps this
    // frame alive until the value is set.
    if (cmd->entry.kind == Kind::AsyncBlocking) {
      std::promise<c::CommandResult> done;
      auto result = done.get_future();
      const bool queued = impl->blocking_pool.submit([&] { done.set_value(run_body(*cmd, impl->env, call->payload)); });
      // When the body was not queued nothing will set the promise, and get() would block for good,
      // so it is called only after a successful submit.
      call->reply.send(queued ? result.get() : c::CommandResult(tl::unexpected(std::string("the blocking pool has shut down"))));
    } else {
      call->reply.send(run_body(*cmd, impl->env, call->payload));
    }
    // Lets go of the call and its payload before the count falls, so wait_idle() does not return
    // while this task still holds them.
    call.reset();
    impl->finished();
  };
  TaskPool& pool = cmd->entry.kind == Kind::Sync ? impl->sync_pool : impl->async_pool;
  // A refused task never reaches its own finished(), so the count is taken back here; otherwise
  // wait_idle() would hang.
  if (!pool.submit(std::move(task))) impl->finished();
  return true;
}

// Must not be called from a command body: that call is itself counted, so the wait would never
// end. Calls dispatched in the meantime are waited for too.
void Dispatcher::wait_idle() {
  std::unique_lock lock(impl_->mu);
  impl_->idle.wait(lock, [&] { return impl_->running == 0; });
}

}  // namespace orbana::installer::shell
