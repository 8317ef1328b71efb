#pragma once
// What the installer's commands need of the desktop shell around them. The
// shell (window, webview, dialogs) implements this; tests implement it
// with a recorder.

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace orbana::installer {

enum class LogLevel { Debug, Info, Warn, Error };
enum class MessageKind { Error, Warning };

// A failed shell call carries the shell's own error text.
template <class T>
using ShellResult = Result<T, std::string>;

class ShellPort {
 public:
  virtual ~ShellPort() = default;

  // The application's resource folder and its per-user data folder.
  virtual ShellResult<std::string> resource_dir() = 0;
  virtual ShellResult<std::string> app_data_dir() = 0;

  // Sends a named event with a JSON payload to every window of the
  // application; a failure to send is the shell's to drop.
  virtual void emit(std::string_view event, const Json& payload) = 0;
  // One log line under `target` ("orbana_installer::services::installer").
  virtual void log(LogLevel level, std::string_view target, std::string_view text) = 0;

  // A modal box with one OK button; blocks until closed. True when OK was
  // pressed, false when it was closed another way or could not be shown.
  virtual bool message_box(std::string_view title, std::string_view text, MessageKind kind) = 0;
  // The blocking single-folder picker, starting in `start` when given;
  // nullopt when cancelled.
  virtual ShellResult<std::optional<std::string>> pick_folder(const std::optional<std::string>& start) = 0;

  // The window labelled "main". Its operations fail with the shell's text.
  virtual bool has_main_window() = 0;
  virtual ShellResult<void> minimize_main() = 0;
  virtual ShellResult<bool> is_main_maximized() = 0;
  virtual ShellResult<void> maximize_main() = 0;
  virtual ShellResult<void> unmaximize_main() = 0;
  virtual ShellResult<void> close_main() = 0;
  virtual ShellResult<void> focus_main() = 0;

  // Ends the program at once with `code`.
  virtual void exit_process(int code) = 0;
};

}  // namespace orbana::installer
