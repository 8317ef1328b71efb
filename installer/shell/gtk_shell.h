#pragma once
// The desktop shell on GTK 3 and WebKitGTK: the window "main", the embedded
// page under the "orbana" scheme, the bridge between page and dispatcher,
// the plug-in commands the page may call, dialogs, and ShellPort for the
// commands. This header names no GTK type; gtk_shell.cpp is the only
// translation unit that includes GTK or WebKit.
//
// Threading: construct, create the window, load the page and run on the
// main thread. ShellPort methods may be called from any thread; those that
// touch GTK run on the main loop while the caller waits. Replies and events
// travel to the page through one UiQueue, drained on the main thread.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dispatcher.h"
#include "logger.h"
#include "page_assets.h"
#include "plugins.h"
#include "services/shell_port.h"

namespace orbana::installer::shell {

// The one window's settings and the page's policy, fixed at build time.
struct AppContext {
  std::string identifier = "com.orbana.installer";
  std::string title = "Orbana Setup";
  int width = 900, height = 650;
  int min_width = 800, min_height = 550;
  std::string policy;
  const PageAssets* assets = nullptr;
  const IconImage* icon = nullptr;
};

// Built on the context thread; reads nothing from outside the program.
AppContext app_context(const PageAssets& assets, const IconImage& icon);

class GtkShell final : public ShellPort {
 public:
  struct Folders {
    std::string resources;
    std::string app_data;
  };

  // Opens the display; the error text when there is none.
  static ShellResult<std::unique_ptr<GtkShell>> start(Logger& logger, Folders folders);
  ~GtkShell() override;

  // Must be set before the page loads.
  void set_dispatcher(Dispatcher& dispatcher);
  // The store and process plug-ins; without them their commands answer
  // "not available". Must be set before the page loads.
  void set_plugins(PluginServices& plugins);
  // Creates the visible window "main" with its web view; no page yet.
  ShellResult<void> create_main_window(const AppContext& context);
  // Loads "index.html" of the embedded origin, with `query` ("a=b") when given.
  void load_page(const std::string& query);
  // The main loop, until the window "main" is gone.
  void run();
  // The single-instance hand-over: on the main loop, brings "main" forward.
  void hand_over(std::vector<std::string> args, std::string cwd);

  // ShellPort.
  ShellResult<std::string> resource_dir() override;
  ShellResult<std::string> app_data_dir() override;
  void emit(std::string_view event, const Json& payload) override;
  void log(LogLevel level, std::string_view target, std::string_view text) override;
  bool message_box(std::string_view title, std::string_view text, MessageKind kind) override;
  ShellResult<std::optional<std::string>> pick_folder(const std::optional<std::string>& start) override;
  bool has_main_window() override;
  ShellResult<void> minimize_main() override;
  ShellResult<bool> is_main_maximized() override;
  ShellResult<void> maximize_main() override;
  ShellResult<void> unmaximize_main() override;
  ShellResult<void> close_main() override;
  ShellResult<void> focus_main() override;
  void exit_process(int code) override;

  struct Impl;

 private:
  explicit GtkShell(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace orbana::installer::shell
