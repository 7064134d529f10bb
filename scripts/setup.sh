# Sourced by scripts/test and scripts/run: installs what is missing and builds into build/.
set -euo pipefail
TAVIX_TOP=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
TAVIX_BUILD=${TAVIX_BUILD:-$TAVIX_TOP/build}

tavix_install_missing() {
  local wanted missing=()
  while read -r wanted; do
    case "$wanted" in ''|'#'*) continue ;; esac
    dpkg-query -W -f='${Status}' "$wanted" 2>/dev/null | grep -q 'install ok installed' \
      || missing+=("$wanted")
  done < "$TAVIX_TOP/scripts/debian-packages.txt"
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing: ${missing[*]}"
  local sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# The launcher tests generate a stylesheet under a locale with a decimal comma.
tavix_locales() {
  locale -a 2>/dev/null | grep -qi '^pt_BR\.utf-\?8$' && return 0
  local sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  grep -q '^pt_BR.UTF-8 UTF-8' /etc/locale.gen 2>/dev/null \
    || echo 'pt_BR.UTF-8 UTF-8' | "${sudo[@]}" tee -a /etc/locale.gen >/dev/null
  "${sudo[@]}" locale-gen >/dev/null
}

tavix_build() {
  local launcher=()
  command -v ccache >/dev/null 2>&1 && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  # Paths under the checkout are hashed relative to it, so another clone of the same tree
  # (CI's, a second work tree) reuses what this one compiled.
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$TAVIX_TOP}" CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
  cmake -S "$TAVIX_TOP" -B "$TAVIX_BUILD" -G Ninja "${launcher[@]}" ${TAVIX_CMAKE_ARGS:-}
  cmake --build "$TAVIX_BUILD" -j "$(nproc)"
}

source "$TAVIX_TOP/scripts/assets.sh"

tavix_install_missing
tavix_locales
tavix_assets "$TAVIX_TOP"
tavix_build
