#!/usr/bin/env bash
# CI's look at the program as a user starts it: scripts/run under a private Xvfb with a fresh
# install root. Waits at most 60 s for the window "TAVIX Cloud", saves a screenshot under the
# build folder, then ends the program by its process id. No window: exit code 1.
set -euo pipefail
TAVIX_TOP=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
TAVIX_BUILD=${TAVIX_BUILD:-$TAVIX_TOP/build}
if [ "${1:-}" != "--dentro" ]; then
  exec xvfb-run -a -s "-screen 0 1920x1080x24 -nolisten tcp" bash "$0" --dentro
fi

raiz=$(mktemp -d)
run_dir=$(mktemp -d)
chmod 700 "$run_dir"
registro="$TAVIX_BUILD/scripts-run.log"
mkdir -p "$raiz/emulationstation" "$raiz/data" "$TAVIX_BUILD/screenshots"
# Its own process group, so that ending it also ends a build it may still be running.
TAVIX_RAIZ="$raiz" XDG_RUNTIME_DIR="$run_dir" setsid bash "$TAVIX_TOP/scripts/run" >"$registro" 2>&1 &
pid=$!

achou=""
limite=$((SECONDS + 60))
while [ "$SECONDS" -lt "$limite" ] && kill -0 "$pid" 2>/dev/null; do
  if xdotool search --all --onlyvisible --pid "$pid" --name "TAVIX Cloud" >/dev/null 2>&1; then
    achou=1
    break
  fi
  sleep 1
done

codigo=0
if [ -n "$achou" ]; then
  captura="$TAVIX_BUILD/screenshots/scripts_run.png"
  sleep 1  # let the first paint reach the server
  "$TAVIX_BUILD/tests/captura_tela" "$captura" && echo "scripts/run: janela \"TAVIX Cloud\" aberta; captura em $captura"
else
  echo "scripts/run: nenhuma janela \"TAVIX Cloud\" em 60 s" >&2
  cat "$registro" >&2 || true
  codigo=1
fi
kill -TERM -- "-$pid" 2>/dev/null || kill "$pid" 2>/dev/null || true
wait "$pid" 2>/dev/null || true
rm -rf "$raiz" "$run_dir"
exit "$codigo"
