/*
 * Shows the installer's page in a WebKit view inside a GTK window and connects it to the commands.
 * The thread that calls start() becomes the main thread; create_main_window(), load_page() and
 * run() follow on it in that order, with the dispatcher and plugins set before the page sends its
 * first call. A page message enters through on_message() and goes to plugin_call() or to the
 * Dispatcher, while replies and events travel back through one UiQueue drained on the main loop.
 * Window methods called from workers hop over with on_main(). Once the window is destroyed, its
 * pointers are null, so later scripts are dropped and window requests fail.
 */
#include "gtk_shell.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <random>
#include <thread>
#include <unistd.h>

#include "app/setup.h"
#include "bridge_script.h"
#include "event_queue.h"
#include "guard.h"
#include "platform/file_io.h"
#include "platform/system.h"
#include "services/records.h"

namespace orbana::installer::shell {

namespace {

constexpr const char* kScheme = "orbana";
constexpr const char* kOrigin = "orbana://localhost";
constexpr std::string_view kTarget = "orbana_installer::shell";

// Gives 32 hex digits of 4 bits each, 128 random bits in all. Hex digits need no escaping where
// create_main_window() pastes the token into the script.
std::string random_token() {
  std::random_device rd;
  static const char digits[] = "0123456789abcdef";
  std::string t;
  for (int i = 0; i < 32; ++i) t += digits[rd() % 16];
  return t;
}

// Gives nullopt for an unset variable only; one that is set to empty text still counts as set. The
// value is copied because a later change of the environment may invalidate getenv's pointer.
std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

}  // namespace

// The context stores the addresses of `assets` and `icon`, so both must outlive the shell: serve()
// reads the assets on each page request.
AppContext app_context(const PageAssets& assets, const IconImage& icon) {
  AppContext ctx;
  ctx.policy = std::string(kContentSecurityPolicy);
  ctx.assets = &assets;
  ctx.icon = &icon;
  return ctx;
}

// `window` and `view` belong to the main thread and become null when the window is destroyed. The
// atomic flags mirror the window's state, so that workers can ask for it without waiting for the
// main loop. Callbacks hold the raw address of this object, which therefore must not move.
struct GtkShell::Impl {
  Logger& logger;
  Folders folders;
  Dispatcher* dispatcher = nullptr;
  PluginServices* plugins = nullptr;
  AppContext context;
  GtkWidget* window = nullptr;  // main thread only
  WebKitWebView* view = nullptr;
  std::atomic<bool> window_alive{false};
  std::atomic<bool> minimized{false};
  std::atomic<bool> maximized{false};
  std::string token = random_token();
  std::atomic<std::int64_t> next_listener{1};
  // Taken when the object is built, which is inside GtkShell::start(). on_main() compares against
  // it, so the thread that calls start() has to be the one that runs the main loop.
  std::thread::id main_thread = std::this_thread::get_id();
  // Reaps the openers of the links that leave the window.
  orbana::platform::ChildReaper openers;
  // Always a later turn of the main loop, never inline on the posting
  // thread, so replies keep their order behind events.
  UiQueue queue;

  // UiQueue calls the wake function once when it goes from idle to busy, so a burst of posts costs
  // one idle source. That source removes itself because drain() returns only with the queue empty.
  Impl(Logger& l, Folders f)
      : logger(l), folders(std::move(f)), queue([this] {
          g_idle_add_full(G_PRIORITY_DEFAULT, [](gpointer self) -> gboolean {
            static_cast<Impl*>(self)->queue.drain();
            return G_SOURCE_REMOVE;
          }, this, nullptr);
        }) {}

  // Runs `fn` on the main loop and waits for its result; directly when
  // already there.
  template <class F>
  auto on_main(F fn) -> decltype(fn()) {
    // Waiting here for an idle callback would block the very loop that has to run it, so a call
    // from the main thread runs at once.
    if (std::this_thread::get_id() == main_thread) return fn();
    using R = decltype(fn());
    // The job can live on the waiting thread's stack because result.get() does not return before
    // the callback has set the value. No destroy callback is passed, as there is nothing to free.
    struct Job {
      F fn;
      std::promise<R> done;
    } job{std::move(fn), {}};
    auto result = job.done.get_future();
    g_idle_add_full(G_PRIORITY_DEFAULT, [](gpointer p) -> gboolean {
      auto* j = static_cast<Job*>(p);
      // A promise of void has a set_value() without a parameter, so functions without a result
      // need their own branch.
      if constexpr (std::is_void_v<R>) {
        j->fn();
        j->done.set_value();
      } else {
        j->done.set_value(j->fn());
      }
      return G_SOURCE_REMOVE;
    }, &job, nullptr);
    return result.get();
  }

  // Can be called from any thread. The view is tested when the script's turn comes, not when it is
  // posted, because the window may be destroyed in between; the script is then dropped.
  void run_in_page(std::string script) {
    queue.post([this, script = std::move(script)] {
      if (!view) return;
      webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                          nullptr, nullptr, nullptr);
    });
  }

  // The id goes back just as the page sent it, so the page can match the answer to its call. An
  // answer with ok true and {"free":1} for id 7 becomes resolve(7,true,{"free":1}). The test in
  // front makes the script do nothing where the bridge object is absent.
  void answer(const Json& id, bool ok, const Json& value) {
    run_in_page("window.__ORBANA_IPC__&&window.__ORBANA_IPC__.resolve(" + write_json(id) + "," +
                (ok ? "true" : "false") + "," + write_json(value) + ")");
  }

  void on_message(const std::string& text);
  // Hands the page's string messages to the handler `name` to `on_text`.
  void route_messages(WebKitUserContentManager* content, const char* name, void (Impl::*on_text)(const std::string&));
  void plugin_call(const std::string& key, const Json& args, Reply reply);
  void serve(WebKitURISchemeRequest* request);
  bool decide(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
  void start_dragging();
#ifdef ORBANA_INSTALLER_TEST_HOOKS
  void add_test_script(WebKitUserContentManager* content);
  void test_message(const std::string& text);
#endif
  int dialog_answer(GtkDialog* dialog, std::string_view what);
};

// ---- page requests ----------------------------------------------------------

void GtkShell::Impl::serve(WebKitURISchemeRequest* request) {
  std::string uri = webkit_uri_scheme_request_get_uri(request);
  std::string path = uri.rfind(kOrigin, 0) == 0 ? uri.substr(std::string_view(kOrigin).size()) : "/";
  AssetResponse r = serve_asset(*context.assets, context.policy, path);

  // g_bytes_new copies the body, so the response does not depend on `r` after this function
  // returns, even if WebKit reads the stream later.
  GBytes* bytes = g_bytes_new(r.body.data(), r.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(r.body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(r.status), r.status == 200 ? "OK" : "Internal Server Error");
  webkit_uri_scheme_response_set_content_type(response, r.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", r.content_type.c_str());
  if (r.status == 200) soup_message_headers_append(headers, "Access-Control-Allow-Origin", kOrigin);
  if (r.content_security_policy) {
    soup_message_headers_append(headers, "Content-Security-Policy", r.content_security_policy->c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  // The request keeps its own references to what it still needs; these calls give up the ones
  // created above.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
  // For a status other than 200 the body is the error text, so it goes to the log as well as to
  // the page.
  if (r.status != 200) logger.write(LogLevel::Error, kTarget, r.body);
}

// Top-level navigation never leaves the embedded origin: web and mail
// addresses go to the desktop's opener, anything else (a dropped file) is
// dropped.
bool GtkShell::Impl::decide(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
  // Returning false leaves other decisions, such as those about responses, to WebKit's default
  // handling. Returning true below means that the decision has been made here.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return false;
  }
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* req = webkit_navigation_action_get_request(action);
  const std::string uri = webkit_uri_request_get_uri(req);
  // Applies to navigation in the view itself. A request for a new window goes on to the checks
  // below even for the page's own address, and ends in ignore, so no second window appears.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri.rfind(std::string(kOrigin) + "/", 0) == 0) {
    webkit_policy_decision_use(decision);
    return true;
  }
  if (opener_url_allowed(uri)) {
    logger.write(LogLevel::Info, kTarget, "Opening outside the window: " + uri);
    if (!platform::open_with_default(uri, openers)) logger.write(LogLevel::Warn, kTarget, "Could not open outside the window: " + uri);
  } else {
    logger.write(LogLevel::Warn, kTarget, "Refused navigation to " + uri);
  }
  webkit_policy_decision_ignore(decision);
  return true;
}

// ---- the bridge ---------------------------------------------------------------

void GtkShell::Impl::on_message(const std::string& text) {
  auto msg = parse_json(text);
  if (!msg || !msg->is_object()) return;
  const Json& m = *msg;
  // Only the script injected into our own main frame knows the token, and
  // only while the view shows the embedded origin.
  auto tok = m.find("token");
  if (tok == m.end() || !tok->is_string() || tok->get<std::string>() != token) return;
  const gchar* current = webkit_web_view_get_uri(view);
  // The slash is part of the comparison for the same reason as in decide(): the host has to end
  // there.
  if (!current || std::string_view(current).rfind(std::string(kOrigin) + "/", 0) != 0) return;
  auto id_it = m.find("id");
  auto cmd_it = m.find("cmd");
  if (id_it == m.end() || cmd_it == m.end() || !cmd_it->is_string()) return;
  const Json id = *id_it;
  const std::string cmd = cmd_it->get<std::string>();
  Json args = m.contains("args") ? m["args"] : Json::object();

  // Sending posts to the UI queue, so this Reply may be answered from any of the dispatcher's
  // threads.
  Reply reply([this, id](bool ok, Json value) { answer(id, ok, value); });
  if (cmd.rfind("plugin:", 0) == 0) {
    // The check comes before plugin_call(), which itself does not look at whether a call is
    // permitted. A refusal's text is the failure the page sees.
    if (auto refused = check_plugin_call(cmd, "main", true)) {
      reply.fail(*refused);
      return;
    }
    plugin_call(cmd, args, std::move(reply));
    return;
  }
  if (!dispatcher) {
    reply.fail(command_not_found(cmd));
    return;
  }
  // dispatch() takes its Reply away and releases it unanswered when the name is unknown, yet the
  // page still needs a refusal. So the real Reply is shared: `forward` passes the dispatcher's
  // answer on to it, and this function can still use it when dispatch() returns false. If a task
  // drops `forward` unanswered, its destructor sends a failure through the same path.
  auto keep = std::make_shared<Reply>(std::move(reply));
  Reply forward([keep](bool ok, Json value) {
    // A failed Reply carries its text as a JSON string, so reading a string is right in this
    // branch.
    if (ok) keep->ok(std::move(value)); else keep->fail(value.get<std::string>());
  });
  if (!dispatcher->dispatch(Call{cmd, Payload(std::move(args)), std::move(forward)})) {
    keep->fail(command_not_found(cmd));
  }
}

void GtkShell::Impl::route_messages(WebKitUserContentManager* content, const char* name,
                                    void (Impl::*on_text)(const std::string&)) {
  // Holds what the C callback needs to call the right member function. The signal connection owns
  // it, and the destroy function passed below deletes it when the connection ends.
  struct Route {
    Impl* impl;
    void (Impl::*on_text)(const std::string&);
  };
  const std::string signal = std::string("script-message-received::") + name;
  g_signal_connect_data(
      content, signal.c_str(),
      G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer p) {
        auto* r = static_cast<Route*>(p);
        JSCValue* value = webkit_javascript_result_get_js_value(result);
        // Values that are not strings are ignored, since jsc_value_to_string would turn any object
        // into some text.
        if (!jsc_value_is_string(value)) return;
        gchar* text = jsc_value_to_string(value);
        (r->impl->*r->on_text)(text);
        g_free(text);
      }),
      new Route{this, on_text}, [](gpointer p, GClosure*) { delete static_cast<Route*>(p); }, GConnectFlags(0));
  // Registered after the signal is connected, so that no message can arrive before there is a
  // handler for it.
  webkit_user_content_manager_register_script_message_handler(content, name);
}

// The drag begins from a page message and not from a GTK button event, so there is no event to
// take the position and time from. The pointer is asked for its current place on the screen,
// button 1 is assumed to be held, and the current time is used.
void GtkShell::Impl::start_dragging() {
  if (!window) return;
  GdkDisplay* display = gtk_widget_get_display(window);
  GdkSeat* seat = gdk_display_get_default_seat(display);
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return;
  gint x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(GTK_WINDOW(window), 1, x, y, GDK_CURRENT_TIME);
}

// Answers the page's built-in calls on the main thread, so it touches the window directly and
// needs no on_main(). Window requests succeed even when the window is gone, or before the window
// manager has acted on them.
void GtkShell::Impl::plugin_call(const std::string& key, const Json& args, Reply reply) {
  if (key == "plugin:event|listen") {
    // Listener ids count up from 1. Nothing is recorded for them here: emit() sends events to the
    // page's bridge whether or not anything listens.
    reply.ok(Json(next_listener.fetch_add(1)));
  } else if (key == "plugin:event|unlisten") {
    reply.ok(nullptr);
  } else if (key == "plugin:window|start_dragging") {
    start_dragging();
    reply.ok(nullptr);
  } else if (key == "plugin:window|internal_toggle_maximize") {
    if (window) {
      // `maximized` follows the window manager's state events and not our own requests, so the
      // toggle also works after the user maximised the window by other means.
      if (maximized) gtk_window_unmaximize(GTK_WINDOW(window)); else gtk_window_maximize(GTK_WINDOW(window));
    }
    reply.ok(nullptr);
  } else if (key == "plugin:window|minimize") {
    if (window) gtk_window_iconify(GTK_WINDOW(window));
    reply.ok(nullptr);
  } else if (key == "plugin:window|maximize") {
    if (window) gtk_window_maximize(GTK_WINDOW(window));
    reply.ok(nullptr);
  } else if (key == "plugin:window|close") {
    if (window) gtk_window_close(GTK_WINDOW(window));
    reply.ok(nullptr);
  } else if (key == "plugin:opener|open_url") {
    auto url = args.is_object() && args.contains("url") && args["url"].is_string() ? args["url"].get<std::string>() : "";
    if (!opener_url_allowed(url)) {
      reply.fail("Not allowed to open url " + url);
    } else if (auto r = platform::open_with_default(url, openers); !r) {
      reply.fail(std::string("Failed to open url: ") + g_strerror(r.error()));
    } else {
      reply.ok(nullptr);
    }
  } else if (plugins && PluginServices::handles(key)) {
    auto result = plugins->call(key, args);
    if (result) reply.ok(std::move(*result)); else reply.fail(result.error());
  } else {
    // Skips the 7 characters of "plugin:", so "plugin:foo|bar" gives "foo|bar is not available".
    reply.fail(key.substr(7) + " is not available");
  }
}

// ---- dialogs ------------------------------------------------------------------

// Test builds answer dialogs by themselves shortly after showing them, so
// a suite can drive the real boxes without a person.
int GtkShell::Impl::dialog_answer(GtkDialog* dialog, std::string_view what) {
  logger.write(LogLevel::Info, kTarget, "Dialog shown: " + std::string(what));
#ifdef ORBANA_INSTALLER_TEST_HOOKS
  if (auto answer = env_value("ORBANA_INSTALLER_TEST_DIALOG")) {
    const int response = *answer == "ok" ? GTK_RESPONSE_OK
                         : *answer == "accept" ? GTK_RESPONSE_ACCEPT
                                               : GTK_RESPONSE_CANCEL;
    struct Auto {
      GtkDialog* dialog;
      int response;
    };
    // The timer fires inside the nested loop that gtk_dialog_run starts below, which is why it has
    // to be set before that call blocks.
    g_timeout_add_full(G_PRIORITY_DEFAULT, 300, [](gpointer p) -> gboolean {
      auto* a = static_cast<Auto*>(p);
      gtk_dialog_response(a->dialog, a->response);
      return G_SOURCE_REMOVE;
    }, new Auto{dialog, response}, [](gpointer p) { delete static_cast<Auto*>(p); });
  }
#endif
  return gtk_dialog_run(dialog);
}

#ifdef ORBANA_INSTALLER_TEST_HOOKS
// Test builds only: ORBANA_INSTALLER_TEST_SCRIPT names a script file that
// is injected after the bridge, at document end, to drive the real page.
// It talks to the test through the "orbanaTest" message handler:
//   "say:<text>"   prints "TEST-SCRIPT <text>" on standard output;
//   "await:<name>" calls window.__orbanaTestResume(name, true) once the
//                  file "<script file>.<name>" exists, or (name, false)
//                  after 5 minutes, which leaves the test's own bounded
//                  waits room on a heavily loaded machine.
void GtkShell::Impl::add_test_script(WebKitUserContentManager* content) {
  auto path = env_value("ORBANA_INSTALLER_TEST_SCRIPT");
  if (!path) return;
  auto text = platform::read_file(*path);
  if (!text) {
    logger.write(LogLevel::Error, kTarget, "Test script not readable: " + *path);
    return;
  }
  WebKitUserScript* script = webkit_user_script_new(text->c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  // The handler exists only when a script was loaded, so test_message() can rely on the script
  // variable being set.
  route_messages(content, "orbanaTest", &Impl::test_message);
}

void GtkShell::Impl::test_message(const std::string& text) {
  if (text.rfind("say:", 0) == 0) {
    // Written directly to descriptor 1, without a stdio buffer, so a test that reads the output
    // through a pipe sees the line at once.
    const std::string line = "TEST-SCRIPT " + text.substr(4) + "\n";
    (void)!::write(1, line.data(), line.size());
    return;
  }
  if (text.rfind("await:", 0) != 0) return;
  const std::string name = text.substr(6);
  // The name becomes part of a file name, so nothing but lower-case letters, digits and hyphens is
  // accepted.
  if (name.empty() || name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-") != std::string::npos) return;
  struct Wait {
    Impl* impl;
    std::string name;
    std::string file;
    gint64 until;
  };
  auto* w = new Wait{this, name, *env_value("ORBANA_INSTALLER_TEST_SCRIPT") + "." + name,
                     g_get_monotonic_time() + 300 * G_USEC_PER_SEC};
  // Polls every 100 ms without blocking the page. The existence check comes before the deadline
  // check, so a file that appears just in time still counts as found. The destroy function frees
  // the wait once the callback returns G_SOURCE_REMOVE.
  g_timeout_add_full(G_PRIORITY_DEFAULT, 100, [](gpointer p) -> gboolean {
    auto* w = static_cast<Wait*>(p);
    const bool found = g_file_test(w->file.c_str(), G_FILE_TEST_EXISTS);
    if (!found && g_get_monotonic_time() < w->until) return G_SOURCE_CONTINUE;
    w->impl->run_in_page("window.__orbanaTestResume&&window.__orbanaTestResume(" + write_json(Json(w->name)) + "," +
                         (found ? "true" : "false") + ")");
    return G_SOURCE_REMOVE;
  }, w, [](gpointer p) { delete static_cast<Wait*>(p); });
}
#endif

// ---- GtkShell -----------------------------------------------------------------

GtkShell::GtkShell(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because Impl is complete only in this file, and unique_ptr needs the complete type
// to delete it.
GtkShell::~GtkShell() = default;

// Must run on the thread that will later call run(). Unlike gtk_init, gtk_init_with_args reports a
// missing display instead of ending the process, so the caller gets a text. The error pointer can
// stay null in that case, hence the fallback text.
ShellResult<std::unique_ptr<GtkShell>> GtkShell::start(Logger& logger, Folders folders) {
  GError* error = nullptr;
  if (!gtk_init_with_args(nullptr, nullptr, nullptr, nullptr, nullptr, &error)) {
    std::string text = error ? error->message : "cannot open display";
    if (error) g_error_free(error);
    return tl::unexpected(text);
  }
  // GLib's, GTK's and WebKit's own records go to our log too.
  g_log_set_writer_func(
      [](GLogLevelFlags level, const GLogField* fields, gsize n, gpointer self) -> GLogWriterOutput {
        std::string domain = "glib", message;
        for (gsize i = 0; i < n; ++i) {
          std::string_view key = fields[i].key;
          // A length of -1 marks a text that ends with a zero byte. Fields with an explicit length
          // may lack that byte and are skipped, as reading them as C strings could run past their
          // end.
          if (fields[i].length >= 0 || !fields[i].value) continue;
          if (key == "GLIB_DOMAIN") domain = static_cast<const char*>(fields[i].value);
          if (key == "MESSAGE") message = static_cast<const char*>(fields[i].value);
        }
        LogLevel l = (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) ? LogLevel::Error
                     : (level & G_LOG_LEVEL_WARNING)                     ? LogLevel::Warn
                     : (level & G_LOG_LEVEL_DEBUG)                       ? LogLevel::Debug
                                                                         : LogLevel::Info;
        // Other threads may log through GLib too, so the logger is called from whichever thread
        // wrote the record. The logger must outlive the shell, since the writer stays installed.
        static_cast<Logger*>(self)->write(l, domain, message);
        return G_LOG_WRITER_HANDLED;
      },
      &logger, nullptr);
  return std::unique_ptr<GtkShell>(new GtkShell(std::make_unique<Impl>(logger, std::move(folders))));
}

// Until this is called, on_message() answers each command that is not a plugin call with "not
// found". The dispatcher is not owned and must stay alive while the page can send messages.
void GtkShell::set_dispatcher(Dispatcher& dispatcher) { impl_->dispatcher = &dispatcher; }

// Without it, the keys these services handle are answered with "is not available".
void GtkShell::set_plugins(PluginServices& plugins) { impl_->plugins = &plugins; }

// Builds the view before the window, because the scheme handler, the bridge script and the message
// handler must be in place before a page loads. Nothing is loaded here; load_page() does that.
ShellResult<void> GtkShell::create_main_window(const AppContext& context) {
  Impl* d = impl_.get();
  d->context = context;

  // The page keeps nothing between runs, so WebKit gets no folders on disk:
  // its default ones (named after the program, for the installer and for
  // the launcher alike) would outlive an uninstall.
  WebKitWebContext* web = webkit_web_context_new_ephemeral();
  if (!env_value("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS")) webkit_web_context_set_sandbox_enabled(web, TRUE);
  webkit_web_context_register_uri_scheme(
      web, kScheme,
      [](WebKitURISchemeRequest* request, gpointer self) { static_cast<Impl*>(self)->serve(request); }, d, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // With HOME set to /home/u the page gets "/home/u/Orbana" as its default folder, and without
  // HOME "/tmp/Orbana".
  Json platform{{"os", "linux"}, {"defaultInstallDir", (env_value("HOME").value_or("/tmp")) + "/Orbana"}, {"sep", "/"}};
  std::string script(kBridgeScript);
  // The script must contain both markers: find() gives npos for a missing one, and replace()
  // throws for that position. The counts 7 and 10 are the lengths of the markers, and one
  // occurrence of each is replaced.
  script.replace(script.find("@TOKEN@"), 7, d->token);
  script.replace(script.find("@PLATFORM@"), 10, write_json(platform));
  WebKitUserScript* user_script =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, user_script);
  webkit_user_script_unref(user_script);
  // The name "orbana" has to match the message handler that the bridge script posts to.
  d->route_messages(content, "orbana", &Impl::on_message);
#ifdef ORBANA_INSTALLER_TEST_HOOKS
  d->add_test_script(content);
#endif

  // The context and the content manager can be set only while the view is being constructed, so
  // they are passed here. The view holds its own references, which is why ours are given up right
  // after.
  d->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "user-content-manager", content,
                                         nullptr));
  g_object_unref(content);
  g_object_unref(web);
  WebKitSettings* settings = webkit_web_view_get_settings(d->view);
  webkit_settings_set_enable_javascript(settings, TRUE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  g_signal_connect(d->view, "decide-policy",
                   G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                  gpointer self) -> gboolean { return static_cast<Impl*>(self)->decide(decision, type); }),
                   d);
  // The page's own window.close() closes the window.
  g_signal_connect(d->view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer self) {
                     auto* i = static_cast<Impl*>(self);
                     if (i->window) gtk_window_close(GTK_WINDOW(i->window));
                   }),
                   d);
  // The page's alert() and confirm() become the desktop's message boxes.
  g_signal_connect(d->view, "script-dialog",
                   G_CALLBACK(+[](WebKitWebView*, WebKitScriptDialog* dialog, gpointer self) -> gboolean {
                     auto* i = static_cast<Impl*>(self);
                     const auto type = webkit_script_dialog_get_dialog_type(dialog);
                     const bool confirm = type == WEBKIT_SCRIPT_DIALOG_CONFIRM;
                     // FALSE leaves prompts and the question before leaving a page to WebKit's own
                     // dialogs.
                     if (type != WEBKIT_SCRIPT_DIALOG_ALERT && !confirm) return FALSE;
                     const std::string text = webkit_script_dialog_get_message(dialog);
                     // The text is passed as an argument of "%s", so a percent sign in the page's
                     // message is shown and not read as a format.
                     GtkWidget* box = gtk_message_dialog_new(
                         i->window ? GTK_WINDOW(i->window) : nullptr, GTK_DIALOG_MODAL,
                         confirm ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO, confirm ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK,
                         "%s", text.c_str());
                     gtk_window_set_title(GTK_WINDOW(box), i->context.title.c_str());
                     const int response = i->dialog_answer(GTK_DIALOG(box), "page|" + text);
                     gtk_widget_destroy(box);
                     // Only the OK button confirms; Cancel and closing the box both give the page
                     // false.
                     if (confirm) webkit_script_dialog_confirm_set_confirmed(dialog, response == GTK_RESPONSE_OK);
                     return TRUE;
                   }),
                   d);
  g_signal_connect(d->view, "notify::title", G_CALLBACK(+[](GObject* view, GParamSpec*, gpointer self) {
                     const gchar* title = webkit_web_view_get_title(WEBKIT_WEB_VIEW(view));
                     static_cast<Impl*>(self)->logger.write(LogLevel::Debug, kTarget,
                                                            std::string("Page title: ") + (title ? title : ""));
                   }),
                   d);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (!window) return tl::unexpected(std::string("the window \"main\" could not be created"));
  d->window = window;
  gtk_widget_set_name(window, "main");
  gtk_window_set_title(GTK_WINDOW(window), context.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), context.width, context.height);
  GdkGeometry hints{};
  hints.min_width = context.min_width;
  hints.min_height = context.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  // Without a frame there is no title bar to grab, so moving the window depends on
  // start_dragging(), which the page asks for.
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  gtk_window_set_resizable(GTK_WINDOW(window), TRUE);
  // Four bytes per pixel, so a 32 by 32 icon needs 4096 bytes; an icon of another size is skipped,
  // as GdkPixbuf would read past its data. The width is widened first, so the product is computed
  // as size_t.
  if (context.icon && context.icon->rgba.size() == std::size_t{context.icon->width} * context.icon->height * 4) {
    // The pixbuf points into the icon's own bytes and does not copy them, so the IconImage has to
    // stay alive as long as the window uses it.
    GdkPixbuf* icon = gdk_pixbuf_new_from_data(context.icon->rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                               static_cast<int>(context.icon->width),
                                               static_cast<int>(context.icon->height),
                                               static_cast<int>(context.icon->width * 4), nullptr, nullptr);
    gtk_window_set_icon(GTK_WINDOW(window), icon);
    g_object_unref(icon);
  }
  g_signal_connect(window, "window-state-event", G_CALLBACK(+[](GtkWidget*, GdkEventWindowState* e, gpointer self) -> gboolean {
                     auto* i = static_cast<Impl*>(self);
                     i->minimized = (e->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
                     i->maximized = (e->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
                     // FALSE lets GTK's own handling of the event continue.
                     return FALSE;
                   }),
                   d);
  // Clearing the pointers here is what lets queued scripts and later window requests notice that
  // the window is gone. Leaving the main loop makes run() return.
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                     auto* i = static_cast<Impl*>(self);
                     i->window_alive = false;
                     i->window = nullptr;
                     i->view = nullptr;
                     gtk_main_quit();
                   }),
                   d);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(d->view));
  gtk_widget_show_all(window);
  // Set last, so workers see a main window only once it is complete and shown.
  d->window_alive = true;
  return {};
}

void GtkShell::load_page(const std::string& query) {
  std::string uri = std::string(kOrigin) + "/index.html";
#ifdef ORBANA_INSTALLER_TEST_HOOKS
  if (auto q = env_value("ORBANA_INSTALLER_TEST_PAGE_QUERY")) uri += "?" + *q;
#endif
  if (!query.empty()) uri += "?" + query;
  // Does nothing before create_main_window() or after the window was destroyed. The address starts
  // with the origin and a slash, so decide() lets it pass.
  if (impl_->view) webkit_web_view_load_uri(impl_->view, uri.c_str());
}

void GtkShell::run() {
  // gtk_main ends when the window's destroy handler quits it. Without a live window nothing would
  // do that, so run() returns at once.
  if (impl_->window_alive) gtk_main();
}

// Returns without waiting, so the job lives on the heap and is deleted by the source's destroy
// function. It runs on a later turn of the main loop, and the shell must still exist then.
void GtkShell::hand_over(std::vector<std::string> args, std::string cwd) {
  struct Job {
    GtkShell* shell;
    std::vector<std::string> args;
    std::string cwd;
  };
  g_idle_add_full(G_PRIORITY_DEFAULT, [](gpointer p) -> gboolean {
    auto* j = static_cast<Job*>(p);
    j->shell->log(LogLevel::Info, kTarget, "Another start was handed over to this one");
    focus_main_window(*j->shell, j->args, j->cwd);
    return G_SOURCE_REMOVE;
  }, new Job{this, std::move(args), std::move(cwd)}, [](gpointer p) { delete static_cast<Job*>(p); });
}

// An empty folder means that it could not be determined, and the caller gets an error instead of
// an empty path. app_data_dir() follows the same rule.
ShellResult<std::string> GtkShell::resource_dir() {
  if (impl_->folders.resources.empty()) return tl::unexpected(std::string("unknown path"));
  return impl_->folders.resources;
}

ShellResult<std::string> GtkShell::app_data_dir() {
  if (impl_->folders.app_data.empty()) return tl::unexpected(std::string("unknown path"));
  return impl_->folders.app_data;
}

// Uses the same queue as answer(), which is what keeps an event ahead of a reply posted after it.
// The name is written as JSON, which also makes it a properly quoted JavaScript string.
void GtkShell::emit(std::string_view event, const Json& payload) {
  impl_->run_in_page("window.__ORBANA_IPC__&&window.__ORBANA_IPC__.event(" + write_json(Json(std::string(event))) +
                     "," + write_json(payload) + ")");
}

void GtkShell::log(LogLevel level, std::string_view target, std::string_view text) {
  impl_->logger.write(level, target, text);
}

// Blocks the calling thread until the box is closed. The texts are copied first, since the lambda
// must own what it needs on the main thread. Returns true for the OK button and false when the box
// was closed in another way.
bool GtkShell::message_box(std::string_view title, std::string_view text, MessageKind kind) {
  std::string t(title), body(text);
  return impl_->on_main([this, t, body, kind] {
    Impl* d = impl_.get();
    GtkWidget* box = gtk_message_dialog_new(d->window ? GTK_WINDOW(d->window) : nullptr, GTK_DIALOG_MODAL,
                                            kind == MessageKind::Error ? GTK_MESSAGE_ERROR : GTK_MESSAGE_WARNING,
                                            GTK_BUTTONS_OK, "%s", body.c_str());
    gtk_window_set_title(GTK_WINDOW(box), t.c_str());
    const int response = d->dialog_answer(GTK_DIALOG(box), t + "|" + body);
    gtk_widget_destroy(box);
    return response == GTK_RESPONSE_OK;
  });
}

// Success with nullopt means that the user cancelled, which is different from an error. Without
// `start`, GTK picks the folder that is shown first. A chosen place that has no local file name
// also gives nullopt.
ShellResult<std::optional<std::string>> GtkShell::pick_folder(const std::optional<std::string>& start) {
  return impl_->on_main([this, start]() -> ShellResult<std::optional<std::string>> {
    Impl* d = impl_.get();
    GtkWidget* chooser = gtk_file_chooser_dialog_new("", d->window ? GTK_WINDOW(d->window) : nullptr,
                                                     GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Cancel",
                                                     GTK_RESPONSE_CANCEL, "_Select", GTK_RESPONSE_ACCEPT, nullptr);
    if (start) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), start->c_str());
    const int response = d->dialog_answer(GTK_DIALOG(chooser), "folder picker");
    std::optional<std::string> picked;
    if (response == GTK_RESPONSE_ACCEPT) {
      if (gchar* f = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser))) {
        picked = f;
        g_free(f);
      }
    }
    gtk_widget_destroy(chooser);
    return picked;
  });
}

// Reads the atomic flag, so workers get an answer at once, even while the main loop is busy with a
// dialog.
bool GtkShell::has_main_window() { return impl_->window_alive; }

namespace {
constexpr const char* kNoWindow = "window not found";
}

// Success means that the window manager was asked, not that the window is already minimised. The
// pointer is tested on the main thread, where the destroy handler clears it, so it cannot change
// between test and use. The other window requests below work the same way.
ShellResult<void> GtkShell::minimize_main() {
  return impl_->on_main([this]() -> ShellResult<void> {
    if (!impl_->window) return tl::unexpected(std::string(kNoWindow));
    gtk_window_iconify(GTK_WINDOW(impl_->window));
    return {};
  });
}

// Does not wait for the main loop: the flag holds the state from the last window event, so right
// after maximize_main() it may still show the old one.
ShellResult<bool> GtkShell::is_main_maximized() {
  if (!impl_->window_alive) return tl::unexpected(std::string(kNoWindow));
  return impl_->maximized.load();
}

ShellResult<void> GtkShell::maximize_main() {
  return impl_->on_main([this]() -> ShellResult<void> {
    if (!impl_->window) return tl::unexpected(std::string(kNoWindow));
    gtk_window_maximize(GTK_WINDOW(impl_->window));
    return {};
  });
}

ShellResult<void> GtkShell::unmaximize_main() {
  return impl_->on_main([this]() -> ShellResult<void> {
    if (!impl_->window) return tl::unexpected(std::string(kNoWindow));
    gtk_window_unmaximize(GTK_WINDOW(impl_->window));
    return {};
  });
}

// Closing goes the same way as a click on a close button, so the destroy handler runs, and with it
// run() returns.
ShellResult<void> GtkShell::close_main() {
  return impl_->on_main([this]() -> ShellResult<void> {
    if (!impl_->window) return tl::unexpected(std::string(kNoWindow));
    gtk_window_close(GTK_WINDOW(impl_->window));
    return {};
  });
}

// Success does not mean that the window was raised: a minimised or hidden one is left alone and
// still gives success.
ShellResult<void> GtkShell::focus_main() {
  return impl_->on_main([this]() -> ShellResult<void> {
    if (!impl_->window) return tl::unexpected(std::string(kNoWindow));
    // A minimised or hidden window stays as it is.
    if (impl_->minimized || !gtk_widget_get_visible(impl_->window)) return {};
    gtk_window_present(GTK_WINDOW(impl_->window));
    return {};
  });
}

void GtkShell::exit_process(int code) {
  // _exit skips destructors, exit handlers and the usual flushing, so buffered stdio output is
  // written out here first.
  std::fflush(nullptr);
  ::_exit(code);
}

}  // namespace orbana::installer::shell
