#pragma once
// Deletes files older than 720 hours from the logs folder. The 24-hour
// schedule that calls it belongs to the caller.

#include <string>

#include "base/clock.h"
#include "log/logger.h"

namespace orbana::log {

// Every file directly in `logs_dir` counts, whatever its name; sub-folders
// are never touched. Logs "Deleted old log file" (`file`) per deletion and
// "Log maintenance completed" (`files_cleaned`, `total_size_bytes`, the
// total including deleted files). A missing folder logs nothing; an
// unreadable one logs the error "Failed to read log directory" (`error`).
void perform_log_maintenance(Logger& logger, const std::string& logs_dir, Clock& clock = Clock::system());

}  // namespace orbana::log
