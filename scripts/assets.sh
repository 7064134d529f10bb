# Sourced by scripts/setup.sh: fetches the icon set and the font files the launcher ships
# with, each package pinned by exact version and checked against the sha512 recorded here
# before it is unpacked. The copies are git-ignored; a set-up that finds them fetches nothing.
set -euo pipefail

tavix_assets() {
  local top=$1 assets=$1/assets
  local -a pacotes=(
    "lucide-static@0.460.0|sha512-X6pIdg7jVxv7YQ/uR241hwhNiztcAfmj181TbcX7HCxxk/3mGaRtAc6b2ftUvQBufbJE6ehgyzO2uVsa604tWg==|icones"
    "@expo-google-fonts/space-grotesk@0.4.1|sha512-ZVQYw4Ok/pgcSJiufP8oRZE3AVxS9xtmKEUfsurbHkHNdMc/GA1gDXP9G4Cr7KL4KqSc0haexR2TuMigotCn4Q==|fonts"
    "@expo-google-fonts/schibsted-grotesk@0.4.2|sha512-OqscHDqXmG/noftZFsGvGXiYoJGIZ1HFKXO7dNNEuitIKVA/qzNhrfoBK7upnxsVlC/AubnYEWeTS5QNw2A+HA==|fonts"
    "@expo-google-fonts/inter@0.4.2|sha512-syfiImMaDmq7cFi0of+waE2M4uSCyd16zgyWxdPOY7fN2VBmSLKEzkfbZgeOjJq61kSqPBNNtXjggiQiSD6gMQ==|fonts"
  )
  mkdir -p "$assets/icones" "$assets/fonts"
  local entrada pacote integridade destino marca
  for entrada in "${pacotes[@]}"; do
    IFS='|' read -r pacote integridade destino <<<"$entrada"
    marca="$assets/$destino/.${pacote//\//_}"
    [ -f "$marca" ] && continue
    command -v npm >/dev/null 2>&1 || { echo "npm is needed to fetch $pacote" >&2; return 1; }
    local tmp
    tmp=$(mktemp -d)
    (cd "$tmp" && npm pack --silent --ignore-scripts "$pacote" >/dev/null)
    local tgz
    tgz=$(ls "$tmp"/*.tgz)
    local obtida="sha512-$(openssl dgst -sha512 -binary "$tgz" | base64 -w0)"
    if [ "$obtida" != "$integridade" ]; then
      echo "integrity mismatch for $pacote: $obtida" >&2
      rm -rf "$tmp"
      return 1
    fi
    mkdir "$tmp/x"
    tar -xzf "$tgz" -C "$tmp/x" --no-same-owner --no-same-permissions
    if [ "$destino" = icones ]; then
      find "$tmp/x/package/icons" -maxdepth 1 -type f -name '*.svg' -exec cp -f {} "$assets/icones/" \;
      cp -f "$tmp/x/package/LICENSE" "$assets/icones/LICENSE"
    else
      # Upright faces only: the italic files are not used.
      find "$tmp/x/package" -type f -name '*.ttf' ! -iname '*italic*' -exec cp -f {} "$assets/fonts/" \;
      local nome=${pacote%@*}; nome=${nome##*/}
      [ -f "$tmp/x/package/LICENSE_FONT" ] && cp -f "$tmp/x/package/LICENSE_FONT" "$assets/fonts/LICENSE_FONT.$nome"
    fi
    rm -rf "$tmp"
    touch "$marca"
  done
}
