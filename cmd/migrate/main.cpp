/*
 * Exits with what run returns for the parsed command-line arguments.
 */
#include <string>
#include <vector>

#include "cli.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return orbana::migrate::run(orbana::migrate::parse_args(args));
}
