# shellcheck shell=bash
# Sourced by scripts/run (and its test): where TAVIX Launcher, started from this checkout, keeps
# its install. It finds it as the launcher's start does: a folder TAVIX_RAIZ names is the install
# as it stands, no folder above it looked at (the games and EmulationStation are in its "tavix"
# folder when it has "tavix/emulationstation" and no "emulationstation", or when it has
# "data/tavix_bootstrap.json" and a "tavix" folder but no EmulationStation folder at all);
# without TAVIX_RAIZ the search starts at the checkout: the first of the folder,
# its parent and its grandparent with an "emulationstation" folder (or "tavix/emulationstation"),
# else with "data/tavix_bootstrap.json"; else the folder above the start.

# $1: the checkout. Prints two lines: the install folder (data/) and the folder of the games and
# EmulationStation (roms/, emulationstation/; the same folder, or its "tavix" subfolder).
tavix_pasta_da_instalacao() {
  local inicio=$1 r=${TAVIX_RAIZ:-} s c
  if [ -n "$r" ]; then
    s=$(realpath -m -s -- "$r")
    if [ -d "$s/emulationstation" ]; then
      printf '%s\n%s\n' "$s" "$s"
    elif [ -d "$s/tavix/emulationstation" ] ||
      { [ -e "$s/data/tavix_bootstrap.json" ] && [ -d "$s/tavix" ]; }; then
      printf '%s\n%s\n' "$s" "$s/tavix"
    else
      printf '%s\n%s\n' "$s" "$s"
    fi
    return 0
  fi
  s=$(realpath -m -s -- "$inicio")
  local candidatos=("$s" "$(dirname -- "$s")" "$(dirname -- "$(dirname -- "$s")")")
  for c in "${candidatos[@]}"; do
    if [ -d "$c/emulationstation" ]; then
      printf '%s\n%s\n' "$c" "$c"
      return 0
    fi
    if [ -d "$c/tavix/emulationstation" ]; then
      printf '%s\n%s\n' "$c" "$c/tavix"
      return 0
    fi
  done
  local achou=""
  for c in "${candidatos[@]}"; do
    if [ -e "$c/data/tavix_bootstrap.json" ]; then
      achou=$c
      break
    fi
  done
  [ -n "$achou" ] || achou=$(dirname -- "$s")
  if [ -d "$achou/tavix" ]; then
    printf '%s\n%s\n' "$achou" "$achou/tavix"
  else
    printf '%s\n%s\n' "$achou" "$achou"
  fi
}

# $1: the checkout. The line scripts/run prints when it starts (and a second one when the games
# live in another folder).
tavix_anunciar_instalacao() {
  local instalacao jogos
  {
    read -r instalacao
    read -r jogos
  } < <(tavix_pasta_da_instalacao "$1")
  echo "TAVIX install folder: $instalacao (TAVIX_RAIZ chooses another; see README.md)"
  [ "$jogos" = "$instalacao" ] || echo "Games and EmulationStation: $jogos"
}
