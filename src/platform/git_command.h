#pragma once
// How the server runs `git` for shallow clones: the argv and the
// environment every clone shares.
//
//   platform::ProcessSpec git_clone{.program = "git",
//                                   .args = platform::git_shallow_clone_args(url, dir),
//                                   .env = platform::git_environment()};
//
// The address always follows git's end-of-options marker, so an address
// that starts with "-" is never read as an option. The environment is ours
// without the configuration overrides (variables whose name holds a ".",
// such as DATABASE.PASSWORD, which may carry secrets), with
// GIT_TERMINAL_PROMPT=0 and ssh in batch mode, so a clone that needs
// credentials fails at once instead of waiting for a prompt until its
// deadline.
//
// Addresses that come out of downloaded files rather than from a person
// are cloned with GitProtocols::Remote: git then refuses local paths and
// file:// URLs (GIT_PROTOCOL_FROM_USER=0), so such a file cannot make the
// server copy folders of its own machine.

#include <string>
#include <string_view>
#include <vector>

namespace orbana::platform {

// "clone", "--depth", "1", then "--branch" and `branch` when it is not
// empty, "--", the address and the target folder.
std::vector<std::string> git_shallow_clone_args(std::string_view url, std::string_view target_dir,
                                                std::string_view branch = {});

// Which transports a clone may use.
enum class GitProtocols {
  Any,     // whatever git allows by default: addresses a user typed in
  Remote,  // no local paths or file:// URLs: addresses read from downloads
};

// Our environment for git as described above; a GIT_SSH_COMMAND already set
// is kept. With GitProtocols::Remote, GIT_PROTOCOL_FROM_USER is 0 and an
// inherited GIT_ALLOW_PROTOCOL (which would override that) is dropped.
std::vector<std::string> git_environment(GitProtocols protocols = GitProtocols::Any);

}  // namespace orbana::platform
