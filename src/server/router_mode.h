#pragma once
// The router's mode, read from `server.mode`.

#include <string_view>

#include "base/error.h"

namespace orbana::server {

// "debug" prints the mounted routes and adds request headers to crash
// reports; "release" and "test" print nothing.
enum class RouterMode { Debug, Release, Test };

// `server.mode`: "" means "debug"; anything but the three names is Invalid,
// with a message naming the mode and the accepted ones.
Result<RouterMode> parse_router_mode(std::string_view mode);

}  // namespace orbana::server
