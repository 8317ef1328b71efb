/*
 * Builds the argument list and the environment for a clone; neither function starts git. The
 * environment is a filtered copy of this process's own, to which the forced settings are appended
 * last.
 */
#include "platform/git_command.h"

#include <unistd.h>

extern char** environ;

namespace orbana::platform {

std::vector<std::string> git_shallow_clone_args(std::string_view url, std::string_view target_dir,
                                                std::string_view branch) {
  std::vector<std::string> args{"clone", "--depth", "1"};
  if (!branch.empty()) {
    args.emplace_back("--branch");
    args.emplace_back(branch);
  }
  args.emplace_back("--");
  args.emplace_back(url);
  args.emplace_back(target_dir);
  return args;
}

std::vector<std::string> git_environment(GitProtocols protocols) {
  const bool remote_only = protocols == GitProtocols::Remote;
  std::vector<std::string> env;
  bool has_ssh_command = false;
  // environ itself can be null, for instance after clearenv(). Nothing may change the environment
  // while this loop reads it.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const auto eq = entry.find('=');
    const std::string_view name = entry.substr(0, eq);
    if (name.find('.') != std::string_view::npos) continue;
    // Dropped here and appended below, so the result holds one entry for the name and not two that
    // disagree.
    if (name == "GIT_TERMINAL_PROMPT") continue;
    if (remote_only && (name == "GIT_PROTOCOL_FROM_USER" || name == "GIT_ALLOW_PROTOCOL")) continue;
    if (name == "GIT_SSH_COMMAND") has_ssh_command = true;
    env.emplace_back(entry);
  }
  env.emplace_back("GIT_TERMINAL_PROMPT=0");
  if (!has_ssh_command) env.emplace_back("GIT_SSH_COMMAND=ssh -o BatchMode=yes");
  if (remote_only) env.emplace_back("GIT_PROTOCOL_FROM_USER=0");
  return env;
}

}  // namespace orbana::platform
