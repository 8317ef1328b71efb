/*
 * Remembers which parent folders an installation had to create, and removes them after an
 * uninstall. make_install_folder() finds the topmost missing parent, creates the folders and
 * stores the pair in a JSON object keyed by the normalised install folder;
 * remove_created_folders() looks that key up later. Both sides must normalise paths in the same
 * way, or the note is not found.
 */
#include "services/created_folders.h"

#include <filesystem>

#include "base/json.h"
#include "platform/file_io.h"
#include "services/file_utils.h"
#include "services/host.h"
#include "services/layout.h"

namespace orbana::installer {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> notes_file(const Host& host) {
  auto dir = host.shell.app_data_dir();
  if (!dir) return std::nullopt;
  return fs::path(*dir) / "created-folders.json";
}

Json read_notes(const fs::path& file) {
  auto text = platform::read_file(file.string());
  if (!text) return Json::object();
  auto j = parse_json(*text);
  // Missing, malformed or non-object content becomes an empty object, so callers can index the
  // result without checking.
  return j && j->is_object() ? *j : Json::object();
}

// An empty note goes, so that a full uninstall leaves no file of it behind.
void write_notes(const Host& host, const fs::path& file, const Json& notes) {
  std::error_code ec;
  if (notes.empty()) {
    fs::remove(file, ec);
    return;
  }
  fs::create_directories(file.parent_path(), ec);
  if (auto w = platform::write_atomic_file(file.string(), write_json(notes)); !w) {
    host.log(LogLevel::Warn, kTargetInstaller, "Could not note the created folders in " + file.string());
  }
}

}  // namespace

// With only /home/u present, /home/u/Apps/X/Orbana gives /home/u/Apps: the climb stops once the
// next parent exists or is the root.
std::optional<std::string> first_missing_parent(const std::string& install_dir) {
  fs::path dir = fs::path(normal_folder(install_dir)).parent_path();
  if (!dir.has_relative_path() || path_exists(dir.string())) return std::nullopt;
  while (dir.parent_path().has_relative_path() && !path_exists(dir.parent_path().string())) dir = dir.parent_path();
  return dir.string();
}

std::error_code make_install_folder(const Host& host, const std::string& install_dir) {
  // Must run before the folders are created, since afterwards no parent is missing.
  const auto created = first_missing_parent(install_dir);
  std::error_code ec;
  fs::create_directories(install_dir, ec);
  if (!ec && created) note_created_folders(host, install_dir, *created);
  return ec;
}

void note_created_folders(const Host& host, const std::string& install_dir, const std::string& top) {
  const auto file = notes_file(host);
  if (!file) return;
  Json notes = read_notes(*file);
  notes[normal_folder(install_dir)] = normal_folder(top);
  write_notes(host, *file, notes);
}

void remove_created_folders(const Host& host, const std::string& install_dir) {
  const auto file = notes_file(host);
  if (!file) return;
  Json notes = read_notes(*file);
  const std::string dir = normal_folder(install_dir);
  auto it = notes.find(dir);
  // Without a note the parents were not recorded as created here, so they are left alone.
  if (it == notes.end() || !it->is_string()) return;
  const fs::path top(it->get<std::string>());
  notes.erase(dir);
  write_notes(host, *file, notes);
  if (path_exists(dir)) return;
  // Only folders at or below the noted top, and each only while empty.
  std::error_code ec;
  for (fs::path p = fs::path(dir).parent_path(); inside(p.string(), top.string()); p = p.parent_path()) {
    // fs::remove deletes a directory only when it is empty, so a folder with other content ends
    // the climb. With top /home/u/Apps, it removes Apps/X, then Apps, and stops there.
    if (!fs::remove(p, ec) || ec || p == top) break;
  }
}

}  // namespace orbana::installer
