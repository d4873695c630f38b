// pelmora-setup: installs the stdio relay into an MCP client's configuration.
#include <iostream>

#include "brindlecoast/core/text.hpp"
#include "brindlecoast/service/onboarding.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(brindlecoast::core::text::decode_utf8_surrogateescape(argv[i]));
  return brindlecoast::service::onboarding::main(args, std::cout, std::cerr);
}
