// qelnetconf: edits the PPPoE dial entries of the line configuration file.
#include <iostream>
#include <string>
#include <vector>

#include "qelnetconf/dialconf.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return qel::qelnetconf::Run(args, std::cout, std::cerr);
}
