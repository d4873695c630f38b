#include "packaging/pelmora_app/entry.hpp"

#include <cstdio>
#include <cstring>

namespace packaging::pelmora_app {

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
    std::puts("pelmora-desktop 0.3.14 (core 0.6.9)");
    return 0;
  }
  return 2;
}

}  // namespace packaging::pelmora_app
