#!/bin/sh
# downloader::download against `curl -o`, and compute_md5 against `md5sum`, on one file
# (1 GiB by default) served by the loopback test server. Prints the times and the ratios.
# Usage: bench/download_bench.sh [MiB] [rounds]   (BUILD_DIR overrides the build folder)
set -eu
. "$(dirname "$0")/construir.sh"
exe=$(construir download_bench curl md5sum)
exec "$exe" "${1:-1024}" "${2:-3}"
