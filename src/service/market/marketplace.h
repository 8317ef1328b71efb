#pragma once
// The marketplace file: "marketplace.json" at the root of a market's
// repository, one JSON object listing the packages the market offers.
//
//   auto mp = market::decode_marketplace(text);
//   for (const auto& p : mp->plugins) if (market::is_team_package(p)) ...
//
// Keys are matched without regard to ASCII letter case; unknown keys are
// ignored and missing or null ones leave their field empty. A value of
// another JSON type than the field's (a number for a text), or text that is
// not JSON, fails the whole file. When one key appears in several spellings
// the last one in the file wins.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orbana::market {

struct Owner {
  std::string name{};
};

struct Plugin {
  std::string name{};         // matched against installed packages exactly
  std::string description{};
  std::string version{};
  std::string repository{};   // git address of the package's own repository
  std::string source{};       // folder inside that repository
  std::string category{};
};

struct Marketplace {
  std::string name{};
  std::string version{};
  std::string description{};
  Owner owner{};
  std::vector<Plugin> plugins{};  // file order
};

inline constexpr std::string_view kMarketplaceFile = "marketplace.json";

// Errors are ErrorKind::Invalid with the decoder's text.
Result<Marketplace> decode_marketplace(std::string_view text);

// A team package: the category lower-cased is "team" ("Team" is one,
// "teams" and "team " are not).
bool is_team_package(const Plugin& p);

}  // namespace orbana::market
