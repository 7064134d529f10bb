#!/usr/bin/env bash
# The sync of a console whose server gamelist nests one entry 20,000 deep, run in an
# AddressSanitizer build: the test itself checks the peak memory (under 100 MB) and the
# size of the written gamelist. Not part of the test suite (an ASan build takes a while).
#   scripts/memoria-sync-asan.sh [build-folder]
set -euo pipefail
raiz="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$raiz/build-asan}"
cmake -S "$raiz" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVIX_SANITIZE=address >/dev/null
cmake --build "$build" -j "${TAVIX_JOBS:-4}" --target test_tavix_core_sync
ASAN_OPTIONS=detect_leaks=1 "$build/tests/test_tavix_core_sync" \
  --gtest_filter='Sync.GamelistDoServidorProfundoNaoEsgotaAMemoria'
