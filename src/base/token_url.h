#pragma once
// The addresses a secret is sent to (an agent's API address with its
// token, a knowledge base's endpoint, an "api" registry's address) are
// read by more than one URL parser: ours, which decides whether a changed
// address keeps its token, and the consumer's (libcurl here, the WHATWG
// rules of an agent CLI written for Node). Where those two could name
// different hosts, the address is refused rather than compared:
//
//   "http://new\@old/"   ours: host old; WHATWG: "\" ends the host, so new
//   "http://a%2eb/"      WHATWG decodes the host, libcurl keeps it
//
// and user information, which is a credential of its own in the address
// and where such tricks hide ("http://ne\tw@old/": WHATWG drops the tab).
// What is left has one host for every parser that reads it at all; one
// that ours cannot read (white space, say) never counts as the same origin
// as another address, so a token never stays with it.

#include <optional>
#include <string_view>

namespace orbana {

// Why `url` may not carry a secret, or nullopt when it may. Checks only the
// tricks above; whether the address parses at all is the caller's check.
// The authority is what follows "scheme://" up to the first "/", "?" or "#".
// The texts, as they read:
//   a "\" anywhere:               "\" is not allowed
//   user information ("...@"):    user information ("name@") is not allowed
//   a "%" in the authority:       "%" is not allowed in the host
std::optional<std::string_view> token_url_fault(std::string_view url);

}  // namespace orbana
