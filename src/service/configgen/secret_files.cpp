#include "service/configgen/secret_files.h"

#include "service/configgen/role_home.h"

namespace orbana::configgen {

namespace {

bool same_file(const std::string& path, const struct stat& st) {
  struct stat mine {};
  return ::stat(path.c_str(), &mine) == 0 && mine.st_dev == st.st_dev && mine.st_ino == st.st_ino;
}

bool folder_itself(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// What a generation (or an older layout's folder) holds of the person's.
bool in_generation(const std::string& dir, const struct stat& st) {
  for (const char* name : {"settings.json", "opencode.json", ".credentials.json"}) {
    if (same_file(dir + "/" + name, st)) return true;
  }
  return false;
}

}  // namespace

SecretFiles::SecretFiles(PersonHome person, std::string data_dir)
    : person_(std::move(person)), data_dir_(std::move(data_dir)) {}

bool SecretFiles::covers(const struct stat& st) const {
  for (const auto& path : person_.secret_files()) {
    if (same_file(path, st)) return true;
  }
  if (data_dir_.empty()) return false;
  for (const auto& name : RoleHome::entries_of(data_dir_)) {
    const std::string entry = data_dir_ + "/" + name;
    if (!folder_itself(entry)) continue;
    if (!name.starts_with(".")) {
      if (in_generation(entry, st)) return true;  // an older layout's folder
      continue;
    }
    if (same_file(entry + "/cli/.claude.json", st)) return true;
    for (const auto& g : RoleHome::entries_of(entry)) {
      if (g.starts_with("gen-") && folder_itself(entry + "/" + g) && in_generation(entry + "/" + g, st)) return true;
    }
  }
  return false;
}

}  // namespace orbana::configgen
