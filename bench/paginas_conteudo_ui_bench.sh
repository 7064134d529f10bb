#!/bin/sh
# Translations and collections pages: the GUI-thread part of a translations load, the repaint
# with covers from the disk cache (goals: under 100 ms each) and the collections page's
# construction with the proxy not answering (goal: under 20 ms).
# Usage: bench/paginas_conteudo_ui_bench.sh [rounds]   (BUILD_DIR overrides the build folder)
set -eu
. "$(dirname "$0")/construir.sh"
exe=$(construir paginas_conteudo_ui_bench)
QT_QPA_PLATFORM=offscreen exec "$exe" "${1:-7}"
