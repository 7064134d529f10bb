#!/bin/sh
# downloader::download against `curl -o`, and compute_md5 against `md5sum`, on one file
# (256 MiB by default) served by the loopback test server in its own process. Prints the
# median ratio of alternating pairs with its minimum and maximum.
# Usage: bench/download_bench.sh [MiB] [pairs]   (BUILD_DIR overrides the build folder)
set -eu
. "$(dirname "$0")/construir.sh"
exe=$(construir download_bench curl md5sum)
exec "$exe" "${1:-256}" "${2:-5}"
