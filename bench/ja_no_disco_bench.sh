#!/bin/sh
# `ja_no_disco` per catalogue page of 42 games against 20,000 fake ROMs and 2,000 records.
# Usage: bench/ja_no_disco_bench.sh [roms] [registros] [rodadas] [linhas_na_loja]   (BUILD_DIR overrides the build folder)
set -eu
. "$(dirname "$0")/construir.sh"
exe=$(construir ja_no_disco_bench)
exec "$exe" "${1:-20000}" "${2:-2000}" "${3:-15}" "${4:-1}"
