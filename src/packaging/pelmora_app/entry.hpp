#pragma once
// Entry dispatcher of the desktop executable: the first argument selects the
// mode. Returns the process exit status (modes that end the process
// themselves never return here).

namespace packaging::pelmora_app {

int main(int argc, char** argv);

}  // namespace packaging::pelmora_app
