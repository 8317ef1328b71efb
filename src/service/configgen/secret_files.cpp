/*
 * Tells whether a file is one of the CLIs' own, by comparing device and inode pairs. The
 * constructor only gathers the folder names that are set; each check looks their identities up
 * afresh and tries the file itself, then the state file's neighbours, then the folders above the
 * file.
 */
#include "service/configgen/secret_files.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>

namespace orbana::configgen {

namespace {

namespace fs = std::filesystem;

using Identity = std::pair<dev_t, ino_t>;

// A path that is empty or cannot be examined has no identity, so it matches nothing.
std::optional<Identity> identity_of(const std::string& path) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return std::nullopt;
  return Identity{st.st_dev, st.st_ino};
}

}  // namespace

SecretFiles::SecretFiles(PersonHome person, std::string data_dir) : person_(std::move(person)) {
  for (const std::string* dir : {&person_.dir, &person_.opencode, &person_.opencode_data, &person_.opencode_state}) {
    if (!dir->empty()) folders_.push_back(*dir);
  }
  if (!data_dir.empty()) folders_.push_back(std::move(data_dir));
}

bool SecretFiles::covers(const struct stat& st, const std::string& resolved) const {
  for (const auto& path : person_.secret_files()) {
    if (const auto id = identity_of(path); id && id->first == st.st_dev && id->second == st.st_ino) return true;
  }
  std::vector<Identity> folders;
  folders.reserve(folders_.size());
  for (const auto& dir : folders_) {
    if (const auto id = identity_of(dir)) folders.push_back(*id);
  }
  const fs::path file(resolved);
  // The state file's own folder holds its backups and its temporary and
  // lock files beside it, each named after it.
  const std::string state_name = fs::path(person_.state).filename().string();
  const auto state_folder = person_.state.empty() ? std::nullopt : identity_of(fs::path(person_.state).parent_path());
  // `state_folder` is tested first because two missing identities would compare equal.
  if (state_folder && file.filename().string().starts_with(state_name) &&
      identity_of(file.parent_path().string()) == state_folder) {
    return true;
  }
  if (folders.empty()) return false;
  for (fs::path dir = file.parent_path(); !dir.empty(); dir = dir.parent_path()) {
    const auto id = identity_of(dir.string());
    if (id && std::find(folders.begin(), folders.end(), *id) != folders.end()) return true;
    // The parent of "/" is "/" again, so the walk would never end without this stop.
    if (dir == dir.root_path()) break;
  }
  return false;
}

}  // namespace orbana::configgen
