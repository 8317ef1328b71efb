// orbana-installer: the composition root. Decides the mode from our own
// file name, claims the single instance, opens the display, builds the
// shared state, the dispatcher and the context, creates the window "main",
// runs set-up, then loads the page and hands over to the main loop.
//
// Exit codes: 0 for a normal end and for a start handed over to a running
// instance; 1 when a launcher finds no installed copy; 101 when the
// display, the context thread or the shell cannot start.

#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "app/app_state.h"
#include "app/setup.h"
#include "dispatcher.h"
#include "gtk_shell.h"
#include "logger.h"
#include "page_assets.h"
#include "platform/registry.h"
#include "platform/system.h"
#include "plugins.h"
#include "services/host.h"
#include "single_instance.h"

namespace {

using namespace orbana::installer;
using namespace orbana::installer::shell;

constexpr std::size_t kContextStack = 8 * 1024 * 1024;

struct ContextJob {
  AppContext context;
  bool done = false;
};

// Builds the application context on a thread with an 8 MiB stack.
bool build_context(ContextJob& job) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread{};
  if (rc == 0) {
    rc = pthread_create(&thread, &attr, [](void* p) -> void* {
      auto* j = static_cast<ContextJob*>(p);
      pthread_setname_np(pthread_self(), "app-context");
      j->context = app_context(page_assets(), window_icon());
      j->done = true;
      return nullptr;
    }, &job);
  }
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(rc));
    return false;
  }
  pthread_join(thread, nullptr);
  if (!job.done) {
    std::fprintf(stderr, "failed to create the application context\n");
    return false;
  }
  return true;
}

std::string temp_app_data() { return (std::filesystem::temp_directory_path() / "com.orbana.installer").string(); }

}  // namespace

int main(int argc, char** argv) {
  const bool launcher = detect_launcher_mode();
  const std::string app_data = platform::app_data_dir().value_or(temp_app_data());
  Logger logger(app_data + "/logs");

  std::vector<std::string> args(argv, argv + argc);
  auto instance = SingleInstance::acquire(SingleInstance::runtime_dir(app_data), args);
  if (!instance) {
    logger.write(LogLevel::Info, kTargetRoot, "Another instance is running; handed over to it");
    return 0;
  }

  auto started = GtkShell::start(logger, {platform::resource_dir().value_or(""), app_data});
  if (!started) {
    std::fprintf(stderr, "error while running the application: %s\n", started.error().c_str());
    return 101;
  }
  GtkShell& shell = **started;

  AppState state(launcher);
  Host host(shell, platform::Registry(platform::Registry::paths_from_env()));
  Dispatcher dispatcher(host, state);
  shell.set_dispatcher(dispatcher);
  PluginServices plugins(app_data, {.exit = [&shell](int code) { shell.exit_process(code); },
                                    .restart = [&args] { return restart_in_place(args); }});
  shell.set_plugins(plugins);

  ContextJob job;
  if (!build_context(job)) return 101;

  if (auto made = shell.create_main_window(job.context); !made) {
    std::fprintf(stderr, "Failed to setup app: %s\n", made.error().c_str());
    return 101;
  }
  setup(host, state);
  instance->serve([&shell](Handover h) { shell.hand_over(std::move(h.args), std::move(h.cwd)); });
  shell.load_page("");
  shell.run();
  // Commands still running (an installation, a server start) are not
  // waited for: the window is gone and nothing could show their reply.
  shell.exit_process(0);
}
