// pelmora-relay: the stdio relay to the service's remote MCP endpoint.
#include <cstdlib>
#include <iostream>

#include "brindlecoast/core/text.hpp"
#include "brindlecoast/service/relay.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(brindlecoast::core::text::decode_utf8_surrogateescape(argv[i]));
  return brindlecoast::service::relay::main("pelmora-relay", args, std::getenv("PELMORA_API_KEY"), std::cout,
                                            std::cerr);
}
