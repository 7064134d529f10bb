#!/bin/sh
# TAVIX Runner's delivery of a 1 GiB .7z from the loopback CDN in download-only mode, timed
# from start to exit under a private Xvfb, against curl -o followed by 7zz x of the same
# URL; the runner's download, MD5 and extraction phases from its job row. 5 alternating
# pairs: median, minimum and maximum of the ratio to the pair and to curl -o alone, and the
# runner's peak memory, after both sides' results are checked.
# Two modes: loopback (unpaced) and linha (the CDN paced to 119 MiB/s, a 1 Gbit/s line).
# Usage: bench/runner_entrega_bench.sh [runs] [MiB] [loopback|linha|ambos]
#   (BUILD_DIR overrides the build folder;
# TAVIX_BENCH_7ZZ and TAVIX_BENCH_RUNNER: see runner_entrega_bench.cpp)
set -eu
. "$(dirname "$0")/construir.sh"
exe=$(construir runner_entrega_bench xvfb-run curl 7zz)
exec xvfb-run -a -s "-screen 0 1920x1080x24" "$exe" "${1:-5}" "${2:-1024}" "${3:-ambos}"
