#!/bin/sh
# The online controller: `iniciar` to `conectado`, and the host's port opening to the service
# receiving `anfitriao_pronto`. Runs in a loopback-only network namespace when `unshare -n`
# is allowed, so RetroArch's port 55435 is free.
# Usage: bench/online_controle_ui_bench.sh [starts] [matches]   (BUILD_DIR overrides the build folder)
set -eu
. "$(dirname "$0")/construir.sh"
exe=$(construir online_controle_ui_bench)
if unshare -n true 2>/dev/null; then
  exec unshare -n sh -c 'ip link set lo up && exec "$0" "$@"' "$exe" "${1:-30}" "${2:-10}"
fi
exec "$exe" "${1:-30}" "${2:-10}"
