#pragma once
// What a sign-in shows when the service approves the code of the tests'
// usual start answer: the user code ABCDEF-123456 for
// https://example.invalid/d, no browser, the account acme.

namespace pelmora_shell::signin::testing_lines {

inline constexpr const char* kSignedIn =
    "To link this machine to your Pelmora account:\n"
    "  1. Open https://example.invalid/d on any device with a browser\n"
    "  2. Enter this code:  ABCDEF-123456\n"
    "  Only enter a code this terminal showed you. Never enter a code someone sent you.\n"
    "Waiting for approval\u2026\n"
    "Signed in \u2014 account acme linked to this machine.\n"
    "Start Claude Code with `pelmora run claude`.\n";

}  // namespace pelmora_shell::signin::testing_lines
