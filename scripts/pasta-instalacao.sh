# shellcheck shell=bash
# Sourced by scripts/run (and its test): where TAVIX Launcher, started from this checkout, keeps
# its install. It finds it as the launcher's start does: a folder TAVIX_RAIZ names that does not
# hold an install yet (an "emulationstation" folder, "tavix/emulationstation" or
# "data/tavix_bootstrap.json") is the install itself (the launcher creates it); else the search
# starts there, or at the checkout when TAVIX_RAIZ is not set: the first of the folder, its parent
# and its grandparent with an "emulationstation" folder (or "tavix/emulationstation"), else with
# "data/tavix_bootstrap.json"; else the folder above the start.

# $1: the checkout. Prints two lines: the install folder (data/) and the folder of the games and
# EmulationStation (roms/, emulationstation/; the same folder, or its "tavix" subfolder).
tavix_pasta_da_instalacao() {
  local inicio=$1 r=${TAVIX_RAIZ:-} s c
  if [ -n "$r" ]; then
    if [ -d "$r/emulationstation" ] || [ -d "$r/tavix/emulationstation" ] ||
      [ -e "$r/data/tavix_bootstrap.json" ]; then
      inicio=$r
    else
      s=$(realpath -m -s -- "$r")
      printf '%s\n%s\n' "$s" "$s"
      return 0
    fi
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
