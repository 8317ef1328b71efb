/*
 * Carries out the file part of an installation in a fixed order: programs, launcher, migrations,
 * configuration, optional shortcuts, then registration. Later steps rely on earlier ones, since
 * the migrations use the scripts and tool just copied into the install folder. Each step reports
 * its start and success to the page with a rising percentage. The first error ends the run,
 * leaving the work of earlier steps in place.
 */
#include "services/install.h"

#include <filesystem>

#include "platform/file_io.h"
#include "platform/system.h"
#include "services/config_file.h"
#include "services/created_folders.h"
#include "services/debug_form.h"
#include "services/file_utils.h"
#include "services/host.h"
#include "services/layout.h"
#include "services/migrations.h"
#include "services/registry_entries.h"
#include "services/shortcuts.h"

namespace orbana::installer {

namespace fs = std::filesystem;

namespace {

void info(const Host& host, const std::string& text) { host.log(LogLevel::Info, kTargetInstaller, text); }
void warn(const Host& host, const std::string& text) { host.log(LogLevel::Warn, kTargetInstaller, text); }

// The first candidate holding the server program wins. If none does, resource_dir is returned
// anyway, and copy_programs then warns about what it lacks there.
std::string source_folder(const std::string& resource_dir, const std::optional<std::string>& exe_dir) {
  std::vector<fs::path> candidates = {fs::path(resource_dir) / "resources", fs::path(resource_dir)};
  if (exe_dir) candidates.push_back(fs::path(*exe_dir) / ".." / "resources");
  for (const auto& c : candidates) {
    if (path_exists(c.string()) && path_exists((c / kServerExe).string())) return c.string();
  }
  return resource_dir;
}

// A source item that is absent only causes a warning, while one that exists and cannot be copied
// is an error.
IStatus copy_programs(const Host& host, const std::string& source, const std::string& install_dir) {
  const fs::path src(source), dst(install_dir);
  if (path_exists((src / kServerExe).string())) {
    const std::string target = (dst / kServerExe).string();
    if (auto c = platform::copy_file_replace((src / kServerExe).string(), target); !c) {
      return io_fail("copy server exe", c.error());
    }
    info(host, "Copied server exe to " + target);
  } else {
    warn(host, "Server exe not found at " + (src / kServerExe).string());
  }
  for (const char* name : {"web", "sql-change", "bin"}) {
    const std::string from = (src / name).string();
    const std::string to = (dst / name).string();
    const std::string label = std::string(name) == "sql-change" ? "sql-change" : name;
    if (!path_exists(from)) {
      warn(host, (std::string(name) == "web" ? "Web" : label) + " directory not found at " + from);
      // Skipping leaves any folder of that name from an earlier installation as it is.
      continue;
    }
    if (auto r = replace_dir_staged(from, to); !r) return r;
    info(host, "Copied " + label + " directory to " + to);
  }
  std::error_code ec;
  // The data folder is never replaced. create_directories accepts folders that already exist, so
  // the database and other user data survive a reinstall.
  fs::create_directories(dst / "data", ec);
  if (ec) return io_fail("create data dir", ec.value());
  for (const auto& sub : kDataSubdirs) {
    fs::create_directories(dst / "data" / sub, ec);
    if (ec) return io_fail("create data subdir: " + sub, ec.value());
  }
  return {};
}

// Looks beside the running program first and in the resources second, and stops at the first
// launcher found. Finding none is not an error: the installation goes on without one.
IStatus copy_launcher(const Host& host, const std::string& source, const std::optional<std::string>& exe_dir,
                      const std::string& install_dir) {
  std::vector<std::string> candidates;
  if (exe_dir) candidates.push_back((fs::path(*exe_dir) / kLauncherExe).string());
  candidates.push_back((fs::path(source) / "launcher" / kLauncherExe).string());
  const std::string target = (fs::path(install_dir) / kLauncherExe).string();
  for (const auto& c : candidates) {
    if (!path_exists(c)) {
      host.log(LogLevel::Debug, kTargetInstaller, "Launcher not found at " + c);
      continue;
    }
    info(host, "Found launcher at " + c);
    // Installing from the install folder itself (a launcher re-running the
    // installation) would copy the file onto itself.
    if (!same_folder(c, target)) {
      if (auto r = platform::copy_file_replace(c, target); !r) return io_fail("copy launcher exe", r.error());
    }
    info(host, "Copied launcher exe to " + target);
    return {};
  }
  warn(host, "Launcher exe not found in any location, skipping launcher copy");
  return {};
}

std::string template_path_for(const std::string& source) { return (fs::path(source) / "config.yaml.example").string(); }

// Writes the configuration. An existing file is first saved as
// config.yaml.bak; it is kept (with only its server port set) unless the
// page sent a text of its own, i.e. one that differs from the untouched
// preview of the template.
IStatus write_configuration(const Host& host, const InstallConfig& config, const std::string& source) {
  const std::uint16_t port = config.server_port.value_or(kDefaultPort);
  const std::string existing_path = config_path(config.install_dir);
  // Rendered only when needed: to compare with the page's text, or to supply the whole
  // configuration when there is neither a file nor a text.
  auto rendered = [&]() -> IResult<std::string> {
    const std::string tmpl = template_path_for(source);
    info(host, "Looking for config template at: " + tmpl);
    return render_config(tmpl, port, config.database.type);
  };
  if (path_exists(existing_path)) {
    // The backup comes before every branch that writes, and a failed backup stops the step while
    // the existing file is still untouched.
    if (auto b = platform::copy_file_replace(existing_path, existing_path + ".bak"); !b) {
      return io_fail("back up config: " + existing_path, b.error());
    }
    bool keep = !config.config_yaml.has_value();
    if (!keep) {
      auto preview = rendered();
      // If the template cannot be rendered there is nothing to compare with, so keep stays false
      // and the page's text replaces the file. The comparison is exact, so one changed character
      // makes the text count as the user's own.
      keep = preview && *preview == *config.config_yaml;
    }
    if (keep) {
      auto old = read_config(config.install_dir);
      if (!old) return tl::unexpected(old.error());
      info(host, "Keeping existing config " + existing_path + " (saved as config.yaml.bak)");
      // The old text passes through set_server_port, so the port chosen now applies even though
      // the file is kept.
      return write_config(config.install_dir, set_server_port(*old, port));
    }
    return write_config(config.install_dir, *config.config_yaml);
  }
  // The page's text is written as it stands. The port in config.server_port is not applied to it,
  // so the text must already contain the wanted one.
  if (config.config_yaml) return write_config(config.install_dir, *config.config_yaml);
  auto text = rendered();
  if (!text) return tl::unexpected(text.error());
  return write_config(config.install_dir, *text);
}

// Used for the log line, with each name in its debug form; joined gives the plain list shown on
// the page.
std::string quoted_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += debug_text(names[i]);
  }
  return out + "]";
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += names[i];
  }
  return out;
}

}  // namespace

// Every step report passes through here, so the log holds the same sequence of events the page
// receives.
void emit_progress(const Host& host, const InstallProgress& p) {
  host.log(LogLevel::Info, kTargetInstaller, "Progress: " + debug(p));
  host.shell.emit("install-progress", to_json(p));
}

void send_progress(const Host& host, const char* step, const char* status, std::uint32_t progress,
                   std::string message, std::optional<std::string> details) {
  emit_progress(host, InstallProgress{step, status, progress, std::move(message), std::move(details)});
}

// Files and the database path use install_dir, while migrations, configuration, shortcuts and
// registration use config.install_dir. Both must name the same folder, or the steps would work on
// different installations. On failure the error is only returned; no progress event is sent for it
// here.
IResult<InstallResult> install_files(const Host& host, const InstallConfig& config, const std::string& resource_dir,
                                     const std::string& install_dir) {
  send_progress(host, "copy", "running", 30, "复制应用文件...");
  if (auto ec = make_install_folder(host, install_dir)) return io_fail("create install dir", ec.value());
  const auto exe_dir = platform::own_exe_dir();
  const std::string source = source_folder(resource_dir, exe_dir);
  info(host, "Using resources from: " + source);
  if (auto r = copy_programs(host, source, install_dir); !r) return tl::unexpected(r.error());
  send_progress(host, "copy", "success", 50, "文件复制完成");

  send_progress(host, "launcher", "running", 50, "复制 Launcher 文件...");
  if (auto r = copy_launcher(host, source, exe_dir, install_dir); !r) return tl::unexpected(r.error());
  send_progress(host, "launcher", "success", 60, "Launcher 文件已复制");

  send_progress(host, "dbcheck", "running", 60, "检查数据库变更...");
  // Must follow copy_programs, which puts the new sql-change folder in place, and come before the
  // migrations, because a database file that already exists makes the install count as not fresh.
  auto pending = find_pending_versions(host, config.install_dir, config.current_version, config.new_version);
  if (!pending) return tl::unexpected(pending.error());
  // Counts every selected version, including those without sqlite files that are missing from the
  // returned changes.
  send_progress(host, "dbcheck", "success", 65, "数据库检查完成",
       "发现 " + std::to_string(pending->names.size()) + " 个版本需要迁移");

  if (!pending->names.empty()) {
    send_progress(host, "migration", "running", 65, "执行数据库迁移...", "待迁移版本: " + joined(pending->names));
    info(host, "Running database migration for versions: " + quoted_list(pending->names));
    // The same file whose absence marks a fresh install in find_pending_versions, so the two paths
    // must be changed together.
    const std::string db = (fs::path(install_dir) / "data" / "sqlite" / "orbana.db").string();
    // Names arrive in directory order, where v1.10.0 may come before v1.9.0. Sorting makes each
    // version build on the ones below it.
    auto msg = run_migrations(host, config.install_dir, db, sort_versions(pending->names));
    if (!msg) return tl::unexpected(msg.error());
    send_progress(host, "migration", "success", 75, "数据库迁移完成", *msg);
  } else {
    // With nothing to migrate the step ends at 70 instead of 75; the next step starts at 75 either
    // way.
    send_progress(host, "migration", "success", 70, "无需数据库迁移", "首次安装或未发现数据库变更");
  }

  send_progress(host, "config", "running", 75, "写入配置文件...");
  if (auto r = write_configuration(host, config, source); !r) return tl::unexpected(r.error());
  send_progress(host, "config", "success", 85, "配置已写入");

  // Without shortcuts no event is sent for this step, and progress goes from 85 straight to 95.
  if (config.create_shortcut) {
    send_progress(host, "shortcut", "running", 85, "创建快捷方式...");
    if (auto r = create_desktop_shortcut(host, config.install_dir); !r) return tl::unexpected(r.error());
    if (auto r = create_start_menu_shortcut(host, config.install_dir); !r) return tl::unexpected(r.error());
    send_progress(host, "shortcut", "success", 95, "快捷方式已创建");
  }

  send_progress(host, "registry", "running", 95, "写入注册表...");
  // Registration comes last, so a run that failed in an earlier step never reaches it. Without a
  // new version, "1.0.0" is recorded.
  if (auto r = register_installation(host, config.install_dir, config.new_version.value_or("1.0.0")); !r) {
    return tl::unexpected(r.error());
  }
  send_progress(host, "registry", "success", 98, "注册表已写入");
  send_progress(host, "complete", "success", 100, "安装完成");
  // Only changes is handed back to the caller, still in directory order and not in the sorted
  // order the migrations ran in.
  return InstallResult{true, std::nullopt, std::move(pending->changes)};
}

}  // namespace orbana::installer
