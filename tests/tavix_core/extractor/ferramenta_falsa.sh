#!/bin/sh
# Stand-in for 7-Zip or the RAR tool where the real ones cannot show a behaviour:
# an exit code they never give here, a hang, or progress lines.
# TAVIX_STUB_LOG: file that receives the arguments, one per line.
# TAVIX_STUB_MODO: codigo9 | repassa | trava | progresso | cem | sinal
PATH=/usr/bin:/bin
export PATH
if [ -n "$TAVIX_STUB_LOG" ]; then
  for a in "$@"; do printf '%s\n' "$a"; done >> "$TAVIX_STUB_LOG"
  printf -- '--\n' >> "$TAVIX_STUB_LOG"
fi
destino=""
for a in "$@"; do
  case "$a" in -o*) destino="${a#-o}" ;; esac
done
case "$TAVIX_STUB_MODO" in
  codigo9)
    # What the tool got on stdin (a password) goes beside the log.
    if [ -n "$TAVIX_STUB_LOG" ]; then cat > "$TAVIX_STUB_LOG.entrada"; fi
    echo "Cannot create file"
    exit 9 ;;
  repassa)
    exec 7zz "$@" ;;
  trava)
    printf '  42%% 1 - jogo.iso'
    sleep 30 &
    [ -n "$TAVIX_STUB_PID" ] && echo $! > "$TAVIX_STUB_PID"
    wait
    exit 0 ;;
  progresso)
    # 7-Zip redraws with backspaces; other tools end lines with CR or LF.
    printf '\n7-Zip\nScanning 3 files\n'
    printf '  5%% 1 - a.bin\b\b\b\b\b\b\b\b\b\b\b\b\b\b      \b\b\b\b\b\b'
    printf ' 42%% 2 - b.bin\r'
    printf 'Extracting 3 files 77%% done\r\n'
    printf '100%%\n'
    mkdir -p "$destino" && echo rom > "$destino/jogo.bin"
    exit 0 ;;
  sinal)
    mkdir -p "$destino" && echo meio > "$destino/parte.bin"
    kill -9 $$ ;;
  cem)
    printf '100%%\n'
    mkdir -p "$destino" && echo rom > "$destino/jogo.bin"
    exit 0 ;;
esac
echo "modo desconhecido: $TAVIX_STUB_MODO" >&2
exit 99
