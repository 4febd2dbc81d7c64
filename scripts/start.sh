#!/usr/bin/env bash
# Installs what is missing, builds the server (Release) and starts it in the foreground.
# A default config.json is written beside the executable when there is none.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
cmake --build build --target mirrovane_server -j "$(nproc)"

if [ ! -f build/config.json ]; then
  printf '{\n  "upload_root": "photos",\n  "port": 5001\n}\n' > build/config.json
fi
exec build/mirrovane_server
