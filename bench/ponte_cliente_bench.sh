#!/bin/sh
# The relay tunnel against a direct loopback connection: 64-byte round trips and a one-way
# stream.
# Usage: bench/ponte_cliente_bench.sh [round trips] [MiB]   (BUILD_DIR overrides the build folder)
set -eu
. "$(dirname "$0")/construir.sh"
exe=$(construir ponte_cliente_bench)
exec "$exe" "${1:-10000}" "${2:-64}"
