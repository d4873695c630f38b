#!/usr/bin/env bash
# Runs a command offline, in a network namespace of its own with only
# loopback up, and exits with its status:
#   scripts/offline.sh COMMAND [ARG]...
# Root makes the namespace directly; anyone else inside a user namespace,
# where the kernel allows one. When no namespace can be made the command
# does not run: nothing that must stay offline runs online.
set -euo pipefail
if [ "${1:-}" = --inside ]; then
  shift
  ip link set lo up
  exec "$@"
fi
if [ $# -eq 0 ]; then
  echo "usage: offline.sh COMMAND [ARG]..." >&2
  exit 2
fi
if [ "$(id -u)" -eq 0 ]; then
  namespace=(unshare -n)
else
  namespace=(unshare -rn)
fi
if ! "${namespace[@]}" true 2>/dev/null; then
  echo "offline: cannot make a network namespace (${namespace[*]})" >&2
  exit 1
fi
exec "${namespace[@]}" bash "$0" --inside "$@"
