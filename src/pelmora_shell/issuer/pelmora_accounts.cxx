// build/service/pelmora-accounts: the account service on the network kit.
#include "pelmora_shell/issuer.hpp"

int main(int argc, char** argv) { return pelmora_shell::issuer::main(argc, argv); }
