#pragma once
// An installation: the preparation of `run_install` (fresh install or an
// upgrade in place) or `run_reinstall` (remove the old copy, carry its data
// over), then the pipeline `install_files`, which copies the programs,
// migrates the database, writes the configuration, the shortcuts and the
// uninstall entry. Every step is reported as an "install-progress" event;
// a failure is only the returned error.

#include <cstdint>
#include <optional>
#include <string>

#include "services/installer_error.h"
#include "services/records.h"

namespace orbana::installer {

struct Host;

inline constexpr std::uint64_t kRequiredFreeBytes = 524288000;

// Logs "Progress: {:?}" and sends the record as "install-progress".
void emit_progress(const Host& host, const InstallProgress& p);
// emit_progress of the record made of these fields.
void send_progress(const Host& host, const char* step, const char* status, std::uint32_t progress,
                   std::string message, std::optional<std::string> details = std::nullopt);

IResult<InstallResult> run_install(Host& host, const InstallConfig& config, const std::string& resource_dir);
IResult<InstallResult> run_reinstall(Host& host, const InstallConfig& config, const std::string& resource_dir);
IResult<InstallResult> install_files(const Host& host, const InstallConfig& config, const std::string& resource_dir,
                                     const std::string& install_dir);

}  // namespace orbana::installer
