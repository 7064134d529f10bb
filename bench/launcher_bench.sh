#!/bin/sh
# Cold start of TAVIX Launcher to its first painted main window with its twelve pages (50
# consoles, 20,000 games), the median of fresh processes with the split of the start-up and each
# page's construction, with the link proxy reachable and unreachable; then section switching
# with RB on a virtual pad, per page.
# Usage: bench/launcher_bench.sh [runs] [language]   (BUILD_DIR overrides the build folder; the
# language, "pt", "en" or "es", is stored in the bench's install before the first start)
set -eu
. "$(dirname "$0")/construir.sh"
exe=$(construir launcher_bench xvfb-run)
exec xvfb-run -a -s "-screen 0 1920x1080x24" "$exe" "${1:-10}" ${2:+"$2"}
