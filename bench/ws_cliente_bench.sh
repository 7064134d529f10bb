#!/bin/sh
# Round trip of a 200-byte JSON message through the WebSocket client (ws and wss) against a
# bare socket, and the reconnection time after a drop, on the room service's stand-in.
# Usage: bench/ws_cliente_bench.sh [round trips] [reconnects]   (BUILD_DIR overrides the build folder)
set -eu
. "$(dirname "$0")/construir.sh"
exe=$(construir ws_cliente_bench)
exec "$exe" "${1:-2000}" "${2:-5}"
