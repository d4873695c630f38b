// pelmora-price-sync: the daily price sync and the operators' decisions.

#include <iostream>
#include <string>
#include <vector>

#include "brindlecoast/core/text.hpp"
#include "pelmora_shell/price_sync.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(brindlecoast::core::text::decode_utf8_surrogateescape(argv[i]));
  return pelmora_shell::price_sync::main(args, std::cout, std::cerr);
}
