#!/bin/sh
# controles::ler_estados with four virtual devices against a bare loop of the SDL calls it
# wraps. Usage: bench/controles_bench.sh [calls] [rounds]   (BUILD_DIR overrides the build folder)
set -eu
. "$(dirname "$0")/construir.sh"
exe=$(construir controles_bench)
exec "$exe" "${1:-20000}" "${2:-7}"
