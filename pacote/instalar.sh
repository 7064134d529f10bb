#!/usr/bin/env bash
# Installs TAVIX into a folder of the user's own: the program, the folder layout, the
# application-menu entry, RetroArch and ProtonUp-Qt from Flathub (for this user only) and the
# Steam shortcut. Nothing goes outside the user's folders and nothing asks for a password.
# Running it again over an install updates the program and keeps the games, saves and data.
#
#   instalar.sh [--pasta PASTA] [--sim] [--appimage ARQUIVO] [--sem-dependencias] [--sem-steam]
#
# --pasta             the install folder (asked for when missing; ~/TAVIX by default)
# --sim               answer yes to every question
# --appimage ARQUIVO  install this TAVIX.AppImage; without it the program folder this script
#                     lies in is copied as ".tavix_appimage"
# --sem-dependencias  do not install RetroArch and ProtonUp-Qt
# --sem-steam         do not add TAVIX to Steam
#
# Output, read by the install wizard: seven step lines "== <step>"; status lines begin "OK",
# "--", "baixando" or "o AppImage"; "adicionado; aparece" once the Steam shortcut is added. A
# failure ends with its reason as the last line and a non-zero exit code; 0 means installed.
# Without a terminal, and unless TAVIX_NO_TERMINAL is "1", it reopens itself in one to ask.
set -u -o pipefail
umask 022

ARGS=("$@")
PROGRAMA=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd -P)
PASTA=""
SIM=0
APPIMAGE=""
DEPENDENCIAS=1
STEAM=1
FLATHUB_URL="https://dl.flathub.org/repo/flathub.flatpakrepo"
FLATPAKS=(org.libretro.RetroArch net.davidotek.pupgui2)

passo() { printf '== %s\n' "$1"; }
ok() { printf 'OK %s\n' "$*"; }
aviso() { printf -- '-- %s\n' "$*"; }
falha() {
  printf 'Erro: %s\n' "$*"
  exit 1
}

while [ $# -gt 0 ]; do
  case "$1" in
    --pasta)
      [ $# -ge 2 ] || { printf 'Erro: --pasta precisa de uma pasta\n'; exit 2; }
      PASTA=$2
      shift 2
      ;;
    --appimage)
      [ $# -ge 2 ] || { printf 'Erro: --appimage precisa de um arquivo\n'; exit 2; }
      APPIMAGE=$2
      shift 2
      ;;
    --sim) SIM=1; shift ;;
    --sem-dependencias) DEPENDENCIAS=0; shift ;;
    --sem-steam) STEAM=0; shift ;;
    -h | --help)
      sed -n '7,14p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'
      exit 0
      ;;
    *)
      printf 'Erro: opção desconhecida: %s\n' "$1"
      exit 2
      ;;
  esac
done

# Questions need a terminal: open one unless told not to (the install wizard asks instead).
if [ "$SIM" -eq 0 ] && [ ! -t 0 ] && [ "${TAVIX_NO_TERMINAL:-}" != 1 ]; then
  for terminal in konsole x-terminal-emulator xterm; do
    if command -v "$terminal" >/dev/null 2>&1; then
      TAVIX_NO_TERMINAL=1 exec "$terminal" -e bash "${BASH_SOURCE[0]}" "${ARGS[@]}"
    fi
  done
fi

perguntar_sim() {
  # $1: the question. Yes with --sim or without a terminal to ask on.
  [ "$SIM" -eq 1 ] && return 0
  [ -t 0 ] || return 0
  local resposta
  read -r -p "$1 [S/n] " resposta || return 0
  case "$resposta" in [nN]*) return 1 ;; esac
  return 0
}

# Desktop-entry quoting of one argument of Exec: inside the double quotes a backslash, '"', '`'
# and '$' are escaped, and the string escapes of the file double every backslash and write a
# tab as "\t"; '%' doubles. Line breaks never get here (the folder's name is refused).
aspas_desktop() {
  printf '"%s"' "$(printf '%s' "$1" | sed -e 's/\\/\\\\\\\\/g' -e 's/["`$]/\\\\&/g' -e 's/%/%%/g' -e 's/\t/\\t/g')"
}

# A Desktop Entry string value (Path, Icon): a backslash doubles, a tab is "\t" and a leading
# space "\s".
texto_desktop() {
  local v=${1//\\/\\\\}
  v=${v//$'\t'/\\t}
  case "$v" in " "*) v="\\s${v# }" ;; esac
  printf '%s' "$v"
}

# A folder name with a line break would cut the menu entry and the install record in two.
conferir_nome() {
  case "$1" in
    *$'\n'* | *$'\r'*) falha "o nome da pasta não pode ter quebra de linha; escolha ou renomeie a pasta" ;;
  esac
}

fuse_disponivel() {
  [ -r /dev/fuse ] && [ -w /dev/fuse ] || return 1
  command -v fusermount >/dev/null 2>&1 || command -v fusermount3 >/dev/null 2>&1
}

# Replaces folder $2 with folder $1 (same parent), the old one removed only after the swap.
trocar_pasta() {
  local nova=$1 alvo=$2 velha=""
  if [ -e "$alvo" ] || [ -L "$alvo" ]; then
    velha=$(mktemp -u "$alvo.velha.XXXXXX") || return 1
    mv -- "$alvo" "$velha" || return 1
  fi
  if ! mv -- "$nova" "$alvo"; then
    [ -n "$velha" ] && mv -- "$velha" "$alvo"
    return 1
  fi
  [ -n "$velha" ] && rm -rf -- "$velha"
  return 0
}

# ---- 1. Where ----
passo "Onde instalar"
if [ -z "$PASTA" ]; then
  PASTA="$HOME/TAVIX"
  if [ "$SIM" -eq 0 ] && [ -t 0 ]; then
    read -r -p "Pasta para o TAVIX [$PASTA]: " resposta || resposta=""
    [ -n "$resposta" ] && PASTA=$resposta
  fi
fi
conferir_nome "$PASTA"
case "$PASTA" in
  \~) PASTA=$HOME ;;
  \~/*) PASTA="$HOME/${PASTA#\~/}" ;;
  /*) ;;
  *) PASTA="$PWD/$PASTA" ;;
esac
while [ "${#PASTA}" -gt 1 ] && [ "${PASTA%/}" != "$PASTA" ]; do PASTA=${PASTA%/}; done
[ "$PASTA" != / ] || falha "a raiz do sistema não serve de pasta; escolha uma pasta sua"
[ "$PASTA" != "$HOME" ] || falha "a pasta pessoal inteira não serve; use $HOME/TAVIX"
case "$PASTA/" in
  "$PROGRAMA"/*) falha "a pasta fica dentro do próprio programa ($PROGRAMA)" ;;
esac
perguntar_sim "Instalar o TAVIX em $PASTA?" || falha "instalação cancelada"
mkdir -p -- "$PASTA" 2>/dev/null || falha "não consegui criar a pasta $PASTA"
[ -w "$PASTA" ] || falha "sem permissão para escrever em $PASTA"
PASTA=$(cd "$PASTA" && pwd -P) || falha "não consegui abrir a pasta $PASTA"
conferir_nome "$PASTA"
# One run at a time per folder (the lock is not handed to the long-lived helpers below); then
# what a run that was stopped half-way left behind (its work folders and files, an old program
# set aside) is removed: no run is using them.
if command -v flock >/dev/null 2>&1; then
  exec 9>"$PASTA/.tavix_instalar.trava" || falha "não consegui escrever em $PASTA"
  flock -n 9 || falha "outra instalação está rodando nesta pasta; espere ela terminar"
fi
# A program set aside by a swap that never finished goes back first, so the install keeps one.
for sobra in "$PASTA"/.tavix_appimage.velha.??????; do
  if [ -d "$sobra" ] && [ ! -e "$PASTA/.tavix_appimage" ] && [ ! -L "$PASTA/.tavix_appimage" ]; then
    mv -- "$sobra" "$PASTA/.tavix_appimage" || falha "não consegui devolver o programa a $PASTA/.tavix_appimage"
  fi
done
for sobra in "$PASTA"/.tavix_programa.?????? "$PASTA"/.tavix_extrair.?????? "$PASTA"/.TAVIX.AppImage.?????? \
  "$PASTA"/.tavix_appimage.velha.??????; do
  if [ -e "$sobra" ] || [ -L "$sobra" ]; then
    rm -rf -- "$sobra" || falha "não consegui apagar a sobra de uma instalação interrompida: $sobra"
  fi
done
ok "pasta: $PASTA"
livre_kb=$(df -Pk -- "$PASTA" 2>/dev/null | awk 'NR == 2 { print $4 }')
[ -n "${livre_kb:-}" ] && ok "$((livre_kb / 1048576)) GB livres"

# ---- 2. The program ----
passo "Programa"
EXTRAIDO="$PASTA/.tavix_appimage"
if [ -n "$APPIMAGE" ]; then
  [ -f "$APPIMAGE" ] || falha "AppImage não encontrado: $APPIMAGE"
  if [ "$APPIMAGE" -ef "$PASTA/TAVIX.AppImage" ]; then
    ok "TAVIX.AppImage já está na pasta"
  else
    novo=$(mktemp "$PASTA/.TAVIX.AppImage.XXXXXX") || falha "não consegui escrever em $PASTA"
    if ! cp -- "$APPIMAGE" "$novo" || ! chmod 755 "$novo" || ! mv -f -- "$novo" "$PASTA/TAVIX.AppImage"; then
      rm -f -- "$novo"
      falha "não consegui copiar o AppImage para $PASTA"
    fi
    ok "TAVIX.AppImage copiado"
  fi
  if fuse_disponivel; then
    # An older extracted copy would be started in place of the new AppImage.
    [ -d "$EXTRAIDO" ] && rm -rf -- "$EXTRAIDO"
    ok "o AppImage abre direto (FUSE presente)"
  else
    echo "o AppImage precisa de FUSE, que não está aqui: extraindo o programa"
    tmp=$(mktemp -d "$PASTA/.tavix_extrair.XXXXXX") || falha "não consegui escrever em $PASTA"
    if (cd "$tmp" && "$PASTA/TAVIX.AppImage" --appimage-extract >/dev/null 2>&1) && [ -x "$tmp/squashfs-root/AppRun" ] &&
      trocar_pasta "$tmp/squashfs-root" "$EXTRAIDO"; then
      ok "programa extraído em .tavix_appimage"
    else
      # The copy extracted by an earlier run is an older program: it must not be started in
      # place of this AppImage. Set aside in one step, then removed.
      if [ -e "$EXTRAIDO" ] || [ -L "$EXTRAIDO" ]; then
        velha=$(mktemp -u "$EXTRAIDO.velha.XXXXXX") || falha "não consegui escrever em $PASTA"
        mv -- "$EXTRAIDO" "$velha" || falha "não consegui tirar a cópia antiga do programa de .tavix_appimage"
        rm -rf -- "$velha"
      fi
      aviso "não consegui extrair o AppImage; instale o FUSE (libfuse2) para abrir o TAVIX.AppImage"
    fi
    rm -rf -- "$tmp"
  fi
else
  [ -x "$PROGRAMA/AppRun" ] || falha "programa incompleto: falta o AppRun em $PROGRAMA"
  [ -x "$PROGRAMA/TAVIX Launcher" ] || falha "programa incompleto: falta o TAVIX Launcher em $PROGRAMA"
  if [ -d "$EXTRAIDO" ] && [ "$PROGRAMA" -ef "$EXTRAIDO" ]; then
    ok "o programa já está na pasta"
  else
    tmp=$(mktemp -d "$PASTA/.tavix_programa.XXXXXX") || falha "não consegui escrever em $PASTA"
    if ! cp -a -- "$PROGRAMA/." "$tmp/" || ! chmod 755 "$tmp" || ! trocar_pasta "$tmp" "$EXTRAIDO"; then
      rm -rf -- "$tmp"
      falha "não consegui copiar o programa para $PASTA"
    fi
    ok "programa copiado para .tavix_appimage"
  fi
fi
if [ -x "$EXTRAIDO/AppRun" ]; then
  ABRIR="$EXTRAIDO/AppRun"
  RUNNER_ALVO=".tavix_appimage/AppRun"
else
  ABRIR="$PASTA/TAVIX.AppImage"
  RUNNER_ALVO="TAVIX.AppImage"
fi

# ---- 3. Folders ----
passo "Estrutura"
for pasta in emulationstation/.emulationstation roms bios emulators data saves; do
  mkdir -p -- "$PASTA/$pasta" || falha "não consegui criar $PASTA/$pasta"
done
[ -f "$PASTA/.tavix_raiz" ] || printf 'TAVIX\n' >"$PASTA/.tavix_raiz" || falha "não consegui marcar $PASTA"
# The runner is found beside the data folder; the start script tells it by its name.
ln -sfn -- "$RUNNER_ALVO" "$PASTA/TAVIX Runner" || falha "não consegui ligar o TAVIX Runner"
CONF="${XDG_CONFIG_HOME:-$HOME/.config}/tavix"
mkdir -p -- "$CONF" || falha "não consegui criar $CONF"
tmp=$(mktemp "$CONF/.raiz.XXXXXX") || falha "não consegui escrever em $CONF"
if ! printf '%s\n' "$PASTA" >"$tmp" || ! mv -f -- "$tmp" "$CONF/raiz"; then
  rm -f -- "$tmp"
  falha "não consegui gravar $CONF/raiz"
fi
ok "pastas prontas; jogos, saves e dados que já estavam ficaram"

# ---- 4. Menu entry ----
passo "Atalho"
APLICATIVOS="${XDG_DATA_HOME:-$HOME/.local/share}/applications"
DESKTOP="$APLICATIVOS/tavix.desktop"
mkdir -p -- "$APLICATIVOS" || falha "não consegui criar $APLICATIVOS"
ICONE=""
if [ -f "$PROGRAMA/assets/marca.png" ] && cp -- "$PROGRAMA/assets/marca.png" "$PASTA/data/tavix.png" 2>/dev/null; then
  ICONE="$PASTA/data/tavix.png"
fi
tmp=$(mktemp "$APLICATIVOS/.tavix.desktop.XXXXXX") || falha "não consegui escrever em $APLICATIVOS"
if ! {
  printf '[Desktop Entry]\n'
  printf 'Type=Application\n'
  printf 'Name=TAVIX\n'
  printf 'Comment=Jogos de todos os consoles, baixados na hora de jogar\n'
  printf 'Comment[en]=Games from every console, downloaded when you play\n'
  printf 'Comment[es]=Juegos de todas las consolas, descargados al momento de jugar\n'
  printf 'Exec=env %s %s\n' "$(aspas_desktop "TAVIX_RAIZ=$PASTA")" "$(aspas_desktop "$ABRIR")"
  printf 'Path=%s\n' "$(texto_desktop "$PASTA")"
  if [ -n "$ICONE" ]; then printf 'Icon=%s\n' "$(texto_desktop "$ICONE")"; fi
  printf 'Terminal=false\n'
  printf 'Categories=Game;\n'
} >"$tmp" || ! chmod 644 "$tmp" || ! mv -f -- "$tmp" "$DESKTOP"; then
  rm -f -- "$tmp"
  falha "não consegui criar o atalho $DESKTOP"
fi
ok "atalho no menu de aplicativos, em Jogos"

# ---- 5. Flathub ----
passo "Dependências"
if [ "$DEPENDENCIAS" -eq 0 ]; then
  ok "RetroArch e ProtonUp-Qt: pulados, como pedido"
elif ! command -v flatpak >/dev/null 2>&1; then
  aviso "flatpak não encontrado: instale o RetroArch e o ProtonUp-Qt pela loja de aplicativos"
else
  flatpak remote-add --user --if-not-exists flathub "$FLATHUB_URL" </dev/null 9>&- ||
    aviso "não consegui adicionar o Flathub para este usuário"
  echo "baixando RetroArch e ProtonUp-Qt do Flathub (só para você)…"
  if flatpak install --user --noninteractive -y flathub "${FLATPAKS[@]}" </dev/null 9>&-; then
    ok "RetroArch e ProtonUp-Qt instalados"
  else
    aviso "o Flathub não terminou; o TAVIX funciona assim mesmo e dá para instalar depois"
  fi
fi

# ---- 6. Steam ----
passo "Steam"
if [ "$STEAM" -eq 0 ]; then
  ok "Steam: pulada, como pedido"
elif command -v steamos-add-to-steam >/dev/null 2>&1; then
  if steamos-add-to-steam "$DESKTOP" </dev/null 9>&-; then
    ok "TAVIX adicionado; aparece na Steam em Biblioteca > Não-Steam"
  else
    aviso "a Steam não aceitou o atalho; adicione o TAVIX como jogo não-Steam"
  fi
else
  aviso "fora do SteamOS: adicione o TAVIX na Steam como jogo não-Steam"
fi

# ---- 7. Done ----
passo "Pronto"
ok "TAVIX instalado em $PASTA"
exit 0
