#!/usr/bin/env bash
# Installs every Debian package the build and the tests need, and the pinned npm
# packages. Idempotent: does nothing (and prints nothing) when all is present.
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(
  g++ cmake ninja-build ccache pkg-config git
  libboost1.81-dev libboost-url1.81-dev libboost-json1.81-dev
  libssl-dev libpcre2-dev libsqlite3-dev libpq-dev
  postgresql-15 postgresql-client-15
  libtomlplusplus-dev libfmt-dev zlib1g-dev libicu-dev libgmp-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  nodejs npm
  # The load benchmark's reverse proxy to compare with and its load
  # generator (bench/load/run.sh).
  nginx wrk
  # The tray's toolkit plugin, and its tests: a virtual display, a private
  # session bus, a system tray panel and a pointer to click it with.
  libgtk-3-dev libayatana-appindicator3-dev
  xvfb xauth x11-utils dbus-x11 trayer xdotool
  # The account service's browser tests: headless Chromium over DevTools.
  chromium
  # Document ingestion's readers: PDF objects, ZIP containers, XML, YAML
  # events, and the image derivatives' codecs with their orientation tag.
  libqpdf-dev libzip-dev libexpat1-dev libyaml-dev
  libpng-dev libjpeg62-turbo-dev libexif-dev
  # Oracles of the tool-schema validator's tests: the JSON Schema test
  # suite's cases and Python's validator.
  json-schema-test-suite python3-jsonschema
  # The README's examples, which its test runs (scripts/readme-check.py).
  curl openssl
)

missing=()
for p in "${PACKAGES[@]}"; do
  # nodejs/npm may come from outside Debian; a working binary is enough.
  case "$p" in
    nodejs) command -v node >/dev/null 2>&1 && continue ;;
    npm) command -v npm >/dev/null 2>&1 && continue ;;
  esac
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [ "$status" = "install ok installed" ] || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  echo "install-deps: installing ${missing[*]}" >&2
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# Pinned npm packages that the build needs (their sources are compiled in),
# the MCP SDK under the tests' client mcp-call and onnxruntime-node, the
# reference runtime the ranker's tests compare our ONNX evaluator with, so
# that the tests run offline after this. Packages used only by tools (the tokenizer comparison,
# table generators) are installed by those tools when they run.
BUILD_NPM_DIRS=(third_party/tree-sitter tests/support/mcp_call tests/support/onnx_oracle)
for dir in "${BUILD_NPM_DIRS[@]}"; do
  if ! cmp -s "$dir/package-lock.json" "$dir/node_modules/.installed-lock.json" 2>/dev/null; then
    (cd "$dir" && npm ci --silent --no-audit --no-fund --ignore-scripts >/dev/null \
      && cp package-lock.json node_modules/.installed-lock.json)
  fi
done
