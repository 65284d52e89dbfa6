// hal-host: load an audio-server plug-in bundle and inspect it, read and
// write its properties, or pass audio through it.
#include <iostream>
#include <string>
#include <vector>

#include "cli.hpp"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  return veyra::halhost::runHalHost(args, std::cout, std::cerr);
}
