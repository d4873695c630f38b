// Checks an install of the pinned agent clients (scripts/agent-clients.sh):
//   node agent-clients-check.cjs PINNED_LOCK INSTALLED_LOCK MACHINE
// INSTALLED_LOCK is npm's record of what it put in node_modules. Every package
// there must carry the pinned version and integrity, and each client must have
// a binary package for MACHINE (uname -m). Prints what is wrong; exits 1 then.
'use strict';
const fs = require('fs');

const [pinnedPath, installedPath, machine] = process.argv.slice(2);
const pinned = JSON.parse(fs.readFileSync(pinnedPath, 'utf8'));
const installed = JSON.parse(fs.readFileSync(installedPath, 'utf8'));
let bad = false;
for (const [name, entry] of Object.entries(installed.packages || {})) {
  const pin = pinned.packages[name];
  if (!pin || pin.version !== entry.version || pin.integrity !== entry.integrity) {
    console.error(`agent-clients: ${name} ${entry.version} is not the pinned package`);
    bad = true;
  }
}
const arch = { x86_64: 'x64', aarch64: 'arm64', arm64: 'arm64' }[machine];
const binaries = {
  claude: [`@anthropic-ai/claude-code-linux-${arch}`, `@anthropic-ai/claude-code-linux-${arch}-musl`],
  codex: [`@openai/codex-linux-${arch}`],
  opencode: [`opencode-linux-${arch}`, `opencode-linux-${arch}-baseline`, `opencode-linux-${arch}-musl`],
  // One bundle of JavaScript for every machine.
  gemini: ['@google/gemini-cli'],
};
for (const [client, packages] of Object.entries(binaries)) {
  if (!packages.some((name) => (installed.packages || {})[`node_modules/${name}`])) {
    console.error(`agent-clients: no ${client} binary for ${machine} was installed`);
    bad = true;
  }
}
process.exit(bad ? 1 : 0);
