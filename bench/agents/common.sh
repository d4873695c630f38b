# What the benchmarks of the real agent clients share; sourced as
#   . bench/agents/common.sh BUILD_DIR DEFAULT
# It sets `root` (the source tree) and `build` (BUILD_DIR, else DEFAULT
# under the tree, as an absolute path), exports them as the real-client
# suite's PELMORA_SOURCE_DIR and PELMORA_BINARY_DIR, and
# PELMORA_AGENT_CLIENTS as the folder of the pinned clients
# (scripts/agent-clients.sh installs them where they are missing), and
# prints the date and the machine's load, the first line of each table.
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=$(cd "${1:-$root/$2}" 2>/dev/null && pwd) || {
  echo "$(basename "$0"): the build folder ${1:-$root/$2} does not exist" >&2
  exit 1
}
export PELMORA_SOURCE_DIR="$root" PELMORA_BINARY_DIR="$build"
PELMORA_AGENT_CLIENTS=$(bash "$root/scripts/agent-clients.sh")
export PELMORA_AGENT_CLIENTS
echo "date $(date -u +%FT%TZ), load $(cut -d' ' -f1-3 /proc/loadavg)"
