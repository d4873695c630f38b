// The service package's operator command, build/service/pelmora.
#include "brindlecoast/service/cli.hpp"

int main(int argc, char** argv) { return brindlecoast::service::cli::main(argc, argv); }
