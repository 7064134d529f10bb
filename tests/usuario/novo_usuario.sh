#!/usr/bin/env bash
# A new user's first evening with TAVIX, tried for real: the staged program folder's AppRun,
# the install wizard, the installed launcher and the installed runner run as processes of their
# own under a private Xvfb, driven with the keyboard and the mouse through xdotool.
#
#   wizard: five pages into the home folder, the configuration file the user was given typed
#           into Qt's own file dialog on the done page, "Abrir o TAVIX";
#   launcher: "Atualizar" > "Buscar a lista de jogos" until the list is ready, "Meus jogos" empty,
#           the catalogue, a game of the own catalogue, "Jogar sem controle" on the
#           connect-the-controller overlay;
#   runner: downloads the game from the loopback CDN, starts the (fake) Flathub RetroArch, which
#           exits 0, and asks whether to keep the game: kept.
#
# Then the store marks the game installed at its shelf path, its fake ROM is gone, the gamelist
# names it, no runner is left and "Meus jogos" shows its card (its screenshot differs from the
# empty one). Every step leaves a screenshot under <build>/screenshots/novo_usuario/.
#
# The machine side (temporary home, the install scripts' fakes on PATH, the loopback link proxy
# and CDN, the configuration file) comes from the helper palco_usuario. Nothing leaves loopback.
#
# Environment (set by CTest): TAVIX_BUILD (build folder), TAVIX_PROGRAMA (staged program folder),
# TAVIX_PALCO (the helper), TAVIX_CAPTURA (screen grabber). Exit code 0 when every check held.

# Functions run through traps and `esperar` look unreachable to shellcheck.
# shellcheck disable=SC2317
set -euo pipefail

if [ "${1:-}" != "--dentro" ]; then
  exec xvfb-run -a -s "-screen 0 1920x1080x24 -nolisten tcp -noreset" bash "$0" --dentro
fi

: "${TAVIX_BUILD:?}" "${TAVIX_PROGRAMA:?}" "${TAVIX_PALCO:?}" "${TAVIX_CAPTURA:?}"
CAPTURAS="$TAVIX_BUILD/screenshots/novo_usuario"
rm -rf "$CAPTURAS"
mkdir -p "$CAPTURAS"
LIMITE=${TAVIX_TESTE_LIMITE:-60}   # seconds any one wait may take

falhar() {
  echo "FALHOU: $*" >&2
  capturar "falha" || true
  if [ -n "${RAIZ:-}" ] && [ -f "$RAIZ/data/tavix.log" ]; then
    echo "--- fim de tavix.log:" >&2
    tail -n 40 "$RAIZ/data/tavix.log" >&2
  fi
  # A look at the screen while it stays as it failed (development only).
  sleep "${TAVIX_TESTE_ESPERA_NA_FALHA:-0}"
  exit 1
}
passo() { echo "== [${SECONDS}s] $*"; }

# ---- clean-up: every process started here, by its id ----
PALCO_PID=""
APPRUN_PID=""
trabalho=$(mktemp -d)
run_dir="$trabalho/run"
mkdir -m 700 "$run_dir"
# Ids of the processes whose executable matches the pattern (one `find`, no fork per process).
processos_de() {
  find /proc -mindepth 2 -maxdepth 2 -path '/proc/[0-9]*/exe' -lname "$1" -printf '%h\n' 2>/dev/null |
    sed 's|^/proc/||'
}
encerrar_da_base() {
  # The installed launcher and runner run in sessions of their own (the wizard starts the
  # launcher detached): found by their executables, which all lie in the temporary base.
  [ -n "${BASE:-}" ] || return 0
  local pid
  for pid in $(processos_de "$BASE/*"); do
    kill -KILL "$pid" 2>/dev/null || true
  done
}
limpar() {
  local codigo=$?
  set +e
  [ -n "$APPRUN_PID" ] && kill -KILL "$APPRUN_PID" 2>/dev/null
  encerrar_da_base
  if [ -n "$PALCO_PID" ]; then
    kill -TERM "$PALCO_PID" 2>/dev/null
    wait "$PALCO_PID" 2>/dev/null
  fi
  [ -n "${BASE:-}" ] && rm -rf "$BASE"
  rm -rf "$trabalho"
  exit "$codigo"
}
trap limpar EXIT
trap 'exit 130' INT TERM

# ---- waiting, looking, pressing ----
N=0
capturar() {
  N=$((N + 1))
  local f
  f=$(printf '%s/%02d_%s.png' "$CAPTURAS" "$N" "$1")
  XDG_RUNTIME_DIR="$run_dir" "$TAVIX_CAPTURA" "$f" 2>/dev/null
  echo "   captura: $f"
}
# Waits (at most LIMITE s) for a visible window whose whole name is $1; prints its id. Polled
# rather than `search --sync`: xdotool gives up when a window vanishes in the middle of its
# search (the runner swaps its windows), and a poll simply looks again.
janela() {
  local id="" fim=$((SECONDS + ${2:-$LIMITE}))
  until id=$(xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | head -n 1) && [ -n "$id" ]; do
    [ "$SECONDS" -lt "$fim" ] || falhar "nenhuma janela \"$1\" em ${2:-$LIMITE} s"
    sleep 0.2
  done
  echo "$id"
}
# Waits until the command succeeds (at most $1 seconds, checking every 0.2 s).
esperar() {
  local limite=$1 motivo=$2
  shift 2
  local fim=$((SECONDS + limite))
  until "$@"; do
    [ "$SECONDS" -lt "$fim" ] || falhar "$motivo (em $limite s)"
    sleep 0.2
  done
}
sem_janela() { ! xdotool search --onlyvisible --name "^$1\$" >/dev/null 2>&1; }
geometria() {  # sets X Y W H of window $1
  eval "$(xdotool getwindowgeometry --shell "$1")"
  X=${X:?} Y=${Y:?} W=${WIDTH:?} H=${HEIGHT:?}
}
# A left click at (x, y) inside window $1.
clicar() {
  xdotool mousemove --window "$1" "$2" "$3" sleep 0.15 click 1
  sleep 0.3
}
tecla() {
  local w=$1
  shift
  xdotool windowfocus --sync "$w"
  xdotool key --delay 120 "$@"
  sleep 0.3
}
# Waits until nothing changes on the screen for a short while (the window painted). The raw
# dump of the screen (xwd) is compared: much cheaper than a PNG.
quieto() {
  local a b
  a=$(xwd -root -silent | md5sum)
  # An animation never settles: at most 6 s.
  for _ in $(seq 1 24); do
    sleep 0.25
    b=$(xwd -root -silent | md5sum)
    [ "$a" = "$b" ] && return 0
    a=$b
  done
  return 0
}
loja() { sqlite3 -readonly "$RAIZ/data/tavix.db" "$1" 2>/dev/null; }

# ---- the machine side ----
passo "Palco: casa temporária, falsos no PATH, proxy e CDN em loopback"
# It serves until its input ends: when this script ends in any way, it ends too.
coproc PALCO { exec "$TAVIX_PALCO"; }
declare -A AMB=()
while IFS= read -r -t "$LIMITE" linha <&"${PALCO[0]}"; do
  [ "$linha" = "PRONTO" ] && break
  AMB[${linha%%=*}]=${linha#*=}
done
BASE=${AMB[BASE]:?o palco não respondeu}
HOME_USUARIO=${AMB[HOME]}
CONFIGURACAO=${AMB[CONFIGURACAO]}
REGISTROS=${AMB[REGISTROS]}
RAIZ="$HOME_USUARIO/TAVIX"
[ -f "$CONFIGURACAO" ] || falhar "o palco não deixou o arquivo de configuração"

# RetroArch as Flathub gives it: "flatpak info" answers for it once it was installed, and
# "flatpak run" starts it. The emulator itself is a stand-in that records its command line,
# plays until the script quits the game and exits 0; its libretro core lies where the Flathub RetroArch keeps cores.
cat >"${AMB[FALSOS]}/flatpak" <<EOF
#!/bin/sh
{ for a in "\$@"; do printf '%s\t' "\$a"; done; printf '\n'; } >> '$REGISTROS/flatpak.chamadas'
case "\$1" in
  info)
    grep -q 'org.libretro.RetroArch' '$REGISTROS/flatpak.chamadas.instalados' 2>/dev/null && exit 0
    exit 1 ;;
  install)
    for a in "\$@"; do printf '%s\n' "\$a"; done >> '$REGISTROS/flatpak.chamadas.instalados'
    exit 0 ;;
  run)
    shift
    while [ \$# -gt 0 ]; do
      case "\$1" in --*) shift ;; *) break ;; esac
    done
    app=\$1
    shift
    printf '%s\n' "\$app" "\$@" > '$REGISTROS/emulador.argv.tmp'
    mv '$REGISTROS/emulador.argv.tmp' '$REGISTROS/emulador.argv'
    # Plays until the user quits the game (the script says so), at most a minute.
    n=0
    while [ ! -e '$REGISTROS/sair_do_jogo' ] && [ \$n -lt 600 ]; do sleep 0.1; n=\$((n + 1)); done
    exit 0 ;;
esac
exit 0
EOF
chmod 755 "${AMB[FALSOS]}/flatpak"
mkdir -p "$HOME_USUARIO/.var/app/org.libretro.RetroArch/config/retroarch/cores"
: >"$HOME_USUARIO/.var/app/org.libretro.RetroArch/config/retroarch/cores/fceumm_libretro.so"

# The user's session: nothing of this test's environment but the display.
SESSAO=(env -i "DISPLAY=$DISPLAY" "XAUTHORITY=${XAUTHORITY:-}" "HOME=$HOME_USUARIO" "USER=jogador"
  "XDG_CONFIG_HOME=${AMB[XDG_CONFIG_HOME]}" "XDG_DATA_HOME=${AMB[XDG_DATA_HOME]}"
  "XDG_RUNTIME_DIR=$run_dir" "PATH=${AMB[PATH]}" "LANG=C.UTF-8" "TZ=UTC"
  # The room service is not part of this walk: a loopback port where nothing listens.
  "TAVIX_ONLINE_URL=ws://127.0.0.1:9/online/ws"
  # The session bus's address, when the build's tests are given one (tests/CMakeLists.txt).
  ${DBUS_SESSION_BUS_ADDRESS:+"DBUS_SESSION_BUS_ADDRESS=$DBUS_SESSION_BUS_ADDRESS"})

# ---- the wizard ----
passo "Abrir o AppRun da pasta do programa"
cp -a "$TAVIX_PROGRAMA" "$BASE/programa-novo"
( cd "$HOME_USUARIO" && exec "${SESSAO[@]}" "$BASE/programa-novo/AppRun" ) >"$trabalho/apprun.log" 2>&1 &
APPRUN_PID=$!
ASSISTENTE=$(janela "Instalar o TAVIX")
quieto
geometria "$ASSISTENTE"
# The primary button sits at the bottom right (40 px margin to the right, 28 below).
PRIMARIO_X=$((W - 40 - 90)) PRIMARIO_Y=$((H - 28 - 18))
capturar "assistente_boas_vindas"

passo "Boas-vindas > Começar"
clicar "$ASSISTENTE" "$PRIMARIO_X" "$PRIMARIO_Y"
quieto
capturar "assistente_onde_instalar"

passo "Onde instalar: a pasta pessoal (já marcada) > Continuar"
clicar "$ASSISTENTE" "$PRIMARIO_X" "$PRIMARIO_Y"
quieto
capturar "assistente_opcoes"

passo "Opções: tudo marcado > Instalar"
clicar "$ASSISTENTE" "$PRIMARIO_X" "$PRIMARIO_Y"
esperar "$LIMITE" "a instalação não terminou" test -s "${AMB[XDG_CONFIG_HOME]}/tavix/raiz"
esperar "$LIMITE" "a instalação não chegou a Pronto" test -f "$RAIZ/data/instalacao_linux.log"
quieto
capturar "assistente_pronto"
[ "$(head -n 1 "${AMB[XDG_CONFIG_HOME]}/tavix/raiz")" = "$RAIZ" ] || falhar "raiz registrada errada"
grep -q 'org.libretro.RetroArch' "$REGISTROS/flatpak.chamadas" || falhar "o RetroArch não foi pedido ao Flathub"

passo "Pronto: Escolher o arquivo… e digitar o caminho no diálogo do Qt"
# The done page's only other button comes right before the primary one in the focus chain.
tecla "$ASSISTENTE" shift+Tab space
DIALOGO=$(janela "tavix_bootstrap.json")
quieto
capturar "dialogo_de_arquivo"
xdotool windowfocus --sync "$DIALOGO"
xdotool key --delay 60 ctrl+a
xdotool type --delay 20 "$CONFIGURACAO"
quieto
capturar "dialogo_de_arquivo_digitado"
xdotool key Return
esperar "$LIMITE" "o diálogo de arquivo não fechou" sem_janela "tavix_bootstrap.json"
esperar "$LIMITE" "a configuração não foi copiada para a instalação" test -s "$RAIZ/data/tavix_bootstrap.json"
cmp -s "$CONFIGURACAO" "$RAIZ/data/tavix_bootstrap.json" || falhar "a cópia da configuração difere"
quieto
capturar "assistente_configurado"

passo "Abrir o TAVIX"
clicar "$ASSISTENTE" "$PRIMARIO_X" "$PRIMARIO_Y"
esperar "$LIMITE" "o assistente não fechou" sem_janela "Instalar o TAVIX"
wait "$APPRUN_PID" || falhar "o assistente saiu com código $? ($(cat "$trabalho/apprun.log"))"
APPRUN_PID=""

# ---- the installed launcher ----
passo "O TAVIX instalado abre"
LAUNCHER=$(janela "TAVIX Cloud")
LPID=$(xdotool getwindowpid "$LAUNCHER")
case "$(readlink "/proc/$LPID/exe")" in
  "$RAIZ"/*) ;;
  *) falhar "a janela não é do TAVIX instalado: $(readlink "/proc/$LPID/exe")" ;;
esac
tr '\0' '\n' <"/proc/$LPID/environ" | grep -qxF "TAVIX_RAIZ=$RAIZ" ||
  falhar "o TAVIX instalado não abriu na instalação nova"
quieto
capturar "launcher_inicio"
geometria "$LAUNCHER"
# Sidebar items: 40 px apart from "Início", in the section table's order.
secao() {
  local i
  case "$1" in
    inicio) i=0 ;; jogos) i=1 ;; catalogo) i=2 ;; sync) i=8 ;;
    *) falhar "seção $1" ;;
  esac
  clicar "$LAUNCHER" 90 $((116 + 40 * i))
  quieto
}
runners() { processos_de "$RAIZ/*TAVIX Runner"; }  # the installed runner's processes
sem_runner() { [ -z "$(runners)" ]; }
com_runner() { [ -n "$(runners)" ]; }

# Where the buttons are, inside the launcher's window of 1180 x 740.
BUSCAR_X=359 BUSCAR_Y=278              # "Buscar a lista de jogos"
NINTENDO_X=558 NINTENDO_Y=154          # the catalogue's "Nintendo" filter
CARTAO_X=344 CARTAO_Y=343              # the first card of the grid
BAIXAR_X=690 BAIXAR_Y=311              # "Baixar e jogar" on the game's overlay
SEM_CONTROLE_X=625 SEM_CONTROLE_Y=613  # "Jogar sem controle"
# Inside the runner's 420 x 230 window: "MANTER", left of "DESCARTAR".
MANTER_X=126 MANTER_Y=140

passo "Atualizar > Buscar a lista de jogos"
secao sync
capturar "atualizar"
clicar "$LAUNCHER" "$BUSCAR_X" "$BUSCAR_Y"
esperar "$LIMITE" "a lista de jogos não chegou à loja" \
  test "$(loja "SELECT COUNT(*) FROM games WHERE system IN ('nes', 'snes')")" = 5
quieto
capturar "lista_pronta"
# The catalogue's games stand on the shelf as fake ROMs until they are downloaded.
mapfile -t FALSOS_ANTES < <(grep -rlF TAVIX_FAKE_ROM "$RAIZ/roms/nes" | sort)
echo "   ROMs falsas do NES: ${FALSOS_ANTES[*]}"
[ "${#FALSOS_ANTES[@]}" -eq 3 ] || falhar "esperava 3 ROMs falsas no NES"
GAMELIST="$RAIZ/roms/nes/gamelist.xml"
[ -f "$GAMELIST" ] || falhar "a sincronização não trouxe a gamelist do NES"

passo "Meus jogos, ainda vazio"
secao jogos
VAZIO=$(printf '%s/%02d_%s.png' "$CAPTURAS" $((N + 1)) "meus_jogos_vazio")
capturar "meus_jogos_vazio"

passo "Catálogo: olhar a grade e abrir um jogo"
secao catalogo
capturar "catalogo"
xdotool mousemove --window "$LAUNCHER" 700 400 click 5 sleep 0.3 click 4
clicar "$LAUNCHER" "$NINTENDO_X" "$NINTENDO_Y"
quieto
capturar "catalogo_nintendo"
clicar "$LAUNCHER" "$CARTAO_X" "$CARTAO_Y"
quieto
capturar "catalogo_jogo"

passo "Baixar e jogar > Jogar sem controle"
clicar "$LAUNCHER" "$BAIXAR_X" "$BAIXAR_Y"
quieto
capturar "conecte_o_controle"
clicar "$LAUNCHER" "$SEM_CONTROLE_X" "$SEM_CONTROLE_Y"

passo "O runner instalado baixa o jogo e abre o emulador"
esperar "$LIMITE" "nenhum runner começou" com_runner
esperar "$LIMITE" "o emulador não abriu" test -s "$REGISTROS/emulador.argv"
capturar "emulador_rodando"
echo "   o emulador recebeu: $(tr '\n' ' ' <"$REGISTROS/emulador.argv")"

com_runner || falhar "o runner não esperou o emulador"
: >"$REGISTROS/sair_do_jogo"

passo "Manter o jogo"
# The runner's one window ("TAVIX") comes back as the 420 x 230 px keep dialog.
pergunta_na_tela() {
  PERGUNTA=$(xdotool search --onlyvisible --name '^TAVIX$' 2>/dev/null | head -n 1) && [ -n "$PERGUNTA" ] &&
    xdotool getwindowgeometry --shell "$PERGUNTA" 2>/dev/null | grep -qx 'WIDTH=420' &&
    xdotool getwindowgeometry --shell "$PERGUNTA" 2>/dev/null | grep -qx 'HEIGHT=230'
}
esperar "$LIMITE" "a pergunta de manter o jogo não apareceu" pergunta_na_tela
quieto
capturar "pergunta_manter"
clicar "$PERGUNTA" "$MANTER_X" "$MANTER_Y"
esperar "$LIMITE" "o runner não terminou" sem_runner
quieto
capturar "depois_do_jogo"

passo "Conferir a loja, o disco e a lista do EmulationStation"
linha=$(loja "SELECT file, real_path FROM games WHERE installed = 1")
[ "$(printf '%s\n' "$linha" | grep -c .)" = 1 ] || falhar "esperava um jogo instalado na loja: $linha"
ARQUIVO=${linha%%|*}
CAMINHO=${linha#*|}
case "$CAMINHO" in
  "$RAIZ"/roms/nes/*) ;;
  *) falhar "o jogo não está na prateleira do NES: $CAMINHO" ;;
esac
[ -e "$CAMINHO" ] || falhar "o caminho da loja não existe: $CAMINHO"
echo "   instalado: $ARQUIVO em $CAMINHO"
# The emulator was handed the game, by the file the store now names or the copy it was played
# from before being kept.
grep -qF "$(basename -- "${ARQUIVO%.*}")" "$REGISTROS/emulador.argv" || falhar "o emulador não recebeu o jogo"
# Its fake ROM is gone: nothing of its name on the NES shelf is a marker file any more.
ESTE=$(basename -- "${ARQUIVO%.*}")
for f in "${FALSOS_ANTES[@]}"; do
  case "$(basename -- "$f")" in
    "$ESTE".*)
      if [ -e "$f" ] && grep -qF TAVIX_FAKE_ROM "$f"; then falhar "a ROM falsa ficou: $f"; fi ;;
  esac
done
grep -rlF TAVIX_FAKE_ROM "$RAIZ/roms/nes" | grep -F "/$ESTE." && falhar "sobrou uma ROM falsa de $ESTE"
# The other two are still fake.
[ "$(grep -rlF TAVIX_FAKE_ROM "$RAIZ/roms/nes" | grep -c .)" -eq 2 ] || falhar "as outras ROMs falsas mudaram"
# The gamelist names it at its shelf path.
rel="./${CAMINHO#"$RAIZ/roms/nes/"}"
grep -qF "<path>$rel</path>" "$GAMELIST" || falhar "a gamelist não aponta para $rel: $(cat "$GAMELIST")"
grep -qF "<name>$ESTE</name>" "$GAMELIST" || falhar "a gamelist não nomeia $ESTE"
sem_runner || falhar "sobrou um runner: $(runners)"

passo "Meus jogos mostra o jogo"
secao catalogo
secao jogos
CHEIO=$(printf '%s/%02d_%s.png' "$CAPTURAS" $((N + 1)) "meus_jogos_com_o_jogo")
capturar "meus_jogos_com_o_jogo"
cmp -s "$VAZIO" "$CHEIO" && falhar "\"Meus jogos\" ficou igual depois de manter o jogo"
sem_runner || falhar "sobrou um runner"
[ -n "${TAVIX_TESTE_LOG:-}" ] && cp "$RAIZ/data/tavix.log" "$TAVIX_TESTE_LOG"
echo "ok: do assistente ao jogo mantido"
exit 0
