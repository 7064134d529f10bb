# Sourced by the benchmark scripts: `construir <target> [tool ...]` checks that the tools
# are on PATH, builds the target in Release (BUILD_DIR overrides the build folder) and
# prints the executable's path.
construir() {
  alvo=$1; shift
  for t in "$@"; do
    command -v "$t" >/dev/null 2>&1 || { echo "$t não encontrado" >&2; exit 2; }
  done
  src=$(cd "$(dirname "$0")/.." && pwd)
  build=${BUILD_DIR:-$src/build-bench}
  # The build's own output is shown only when it fails.
  saida=$(cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DTAVIX_BUILD_BENCH=ON -DTAVIX_BUILD_TESTS=OFF 2>&1 &&
          cmake --build "$build" --target "$alvo" 2>&1) ||
    { printf '%s\n' "$saida" >&2; echo "$alvo não foi construído" >&2; exit 2; }
  exe=$(find "$build" -type f -name "$alvo" -perm -u+x | head -n 1)
  [ -n "$exe" ] || { echo "$alvo não foi construído" >&2; exit 2; }
  printf '%s\n' "$exe"
}
