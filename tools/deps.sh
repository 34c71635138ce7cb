#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing Tessara need, when missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config
  qt6-base-dev libgl-dev libfontconfig-dev
  libspdlog-dev libfmt-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libpcap-dev libzstd-dev prometheus-cpp-dev nlohmann-json3-dev prometheus curl jq
  # the independent decoder the probe's reading of captures is checked against
  tshark
  # an independent E1.31 receiver that checks what tessara-send transmits
  ola
  iproute2 util-linux
  # Japanese fonts with taller lines than the list's: the universe list's tests measure names
  # drawn from a fallback font
  fonts-noto-cjk
  # an X server of their own for the screen tests (tools/with_xvfb.sh)
  xvfb xauth
  # bench_screen watches a whole program's start from the X server's side
  libxcb1-dev
)
if [[ "${TESSARA_WITH_CLANG:-0}" == 1 ]]; then
  packages+=(clang libclang-rt-14-dev)
fi
if [[ "${TESSARA_WITH_TIDY:-0}" == 1 ]]; then
  packages+=(clang-tidy-14)
fi
if [[ "${TESSARA_WITH_PACKAGING:-0}" == 1 ]]; then
  packages+=(dpkg-dev file help2man lintian desktop-file-utils appstream)
fi
if [[ "${TESSARA_WITH_XVFB:-0}" == 1 ]]; then
  # the tools/screenshot*.sh scripts: a window driven by xdotool, grabbed by ImageMagick
  packages+=(x11-apps xdotool imagemagick)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

sudo_cmd=()
if [[ $(id -u) -ne 0 ]]; then
  sudo_cmd=(sudo)
fi
echo "Installing: ${missing[*]}"
# tshark's package asks whether to let other users capture; it must not ask here.
echo "wireshark-common wireshark-common/install-setuid boolean false" |
  "${sudo_cmd[@]}" debconf-set-selections
# Installing starts no service: olad's package would otherwise start the daemon on this
# machine's own network. A policy that refuses every start is put in place for the install when
# the system has none.
policy=/usr/sbin/policy-rc.d
if [[ ! -e "$policy" ]]; then
  printf '#!/bin/sh\nexit 101\n' | "${sudo_cmd[@]}" tee "$policy" >/dev/null
  "${sudo_cmd[@]}" chmod 755 "$policy"
  trap '"${sudo_cmd[@]}" rm -f "$policy"' EXIT
fi
"${sudo_cmd[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
# In CI the downloaded archives are only taking disk space.
if [[ "${CI:-}" == true ]]; then
  "${sudo_cmd[@]}" apt-get clean
fi
