#pragma once
// What the fake CLIs share of writing JSON texts the way a model's output
// may reach the server.

#include <cstdio>
#include <string>

// Every byte of `s` as a JSON \u escape: a text that reads as `s` once
// decoded, with none of its bytes as they are.
inline std::string escaped(const std::string& s) {
  std::string out;
  char buf[8];
  for (unsigned char c : s) {
    std::snprintf(buf, sizeof buf, "\\u%04x", c);
    out += buf;
  }
  return out;
}
