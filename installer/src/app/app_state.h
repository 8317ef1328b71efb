#pragma once
// The state every command shares, created once by the shell before the
// window opens. Each field has its own reader-writer lock, held only for
// one copy, test or replacement; the service manager slot is the one lock
// held across work (a status probe, a stop), always before the manager's
// own child mutex.

#include <optional>
#include <shared_mutex>
#include <string>

#include "platform/child_reaper.h"
#include "services/service_manager.h"

namespace orbana::installer {

class AppState {
 public:
  explicit AppState(bool launcher_mode) : launcher_mode_(launcher_mode) {}

  std::optional<std::string> get_install_dir() const {
    std::shared_lock lock(install_dir_mu_);
    return install_dir_;
  }
  void set_install_dir(std::string dir) {
    std::unique_lock lock(install_dir_mu_);
    install_dir_ = std::move(dir);
  }
  bool is_launcher_mode() const {
    std::shared_lock lock(launcher_mode_mu_);
    return launcher_mode_;
  }

  // Reaps the children the commands let go of while they run (the server of
  // a dropped manager, the desktop's opener). Before the manager: it outlives
  // the handles it backs.
  orbana::platform::ChildReaper child_reaper;
  // The manager of the last successful start_service; the service commands
  // take the lock themselves.
  mutable std::shared_mutex service_manager_mu;
  std::optional<ServiceManager> service_manager;

 private:
  mutable std::shared_mutex install_dir_mu_;
  std::optional<std::string> install_dir_;
  mutable std::shared_mutex launcher_mode_mu_;
  bool launcher_mode_;
};

}  // namespace orbana::installer
