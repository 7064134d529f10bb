#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer and UBSan on) and runs each for
# N seconds from its seed corpus. Not part of the test suite or CI.
#   scripts/fuzz.sh [build-folder] [seconds-per-target] [target...]
# A crash leaves its input as <build-folder>/fuzz-achados/<target>/crash-*; the script then
# exits non-zero.
set -euo pipefail
raiz="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$raiz/build-fuzz}"
segundos="${2:-60}"
shift $(( $# > 2 ? 2 : $# ))
alvos=("$@")
[ ${#alvos[@]} -eq 0 ] && alvos=(gamelist json_resposta listagem nomes juntar_seguro zip_remoto marcadores
  ws_resposta ws_quadros mensagens_salas ordem_tunel features wav)

cmake -S "$raiz" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DTAVIX_BUILD_FUZZ=ON -DTAVIX_BUILD_TESTS=OFF -DTAVIX_SANITIZE=address,undefined >/dev/null
cmake --build "$build" -j "${TAVIX_JOBS:-4}" --target $(printf 'fuzz_%s ' "${alvos[@]}")

falhou=0
for alvo in "${alvos[@]}"; do
  corpus="$build/fuzz-corpus/$alvo"
  achados="$build/fuzz-achados/$alvo"
  mkdir -p "$corpus" "$achados"
  cp -n "$raiz/fuzz/corpus/$alvo"/* "$corpus"/ 2>/dev/null || true
  echo "== fuzz_$alvo: ${segundos}s"
  if ! UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
      "$build/fuzz/fuzz_$alvo" -max_total_time="$segundos" -max_len=65536 -rss_limit_mb=2048 \
      -artifact_prefix="$achados/" -print_final_stats=1 "$corpus" 2>"$achados/saida.log"; then
    echo "   falhou: veja $achados/"
    tail -n 30 "$achados/saida.log"
    falhou=1
  else
    grep -E "stat::number_of_executed_units|cov:" "$achados/saida.log" | tail -n 2 || true
  fi
done
exit "$falhou"
