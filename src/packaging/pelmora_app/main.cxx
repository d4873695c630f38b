// The desktop executable: hands the process to the entry dispatcher.
#include "packaging/pelmora_app/entry.hpp"

int main(int argc, char** argv) { return packaging::pelmora_app::main(argc, argv); }
