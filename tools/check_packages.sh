#!/usr/bin/env bash
# Builds the Debian packages with tools/package.sh (unless NO_BUILD=1 and dist/ holds them) and
# inspects them: file lists, control fields, the desktop entry, the AppStream metadata, lintian
# (no errors allowed), and the programs unpacked into a scratch root, never the running system.
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ "${NO_BUILD:-0}" != 1 ]]; then
  ./tools/package.sh
else
  TESSARA_WITH_PACKAGING=1 ./tools/deps.sh
fi

version=$(sed -n 's/^project(Tessara VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
arch=$(dpkg --print-architecture)
app_id=org.tessara.Tessara
main_deb=dist/tessara_${version}_${arch}.deb
tools_deb=dist/tessara-tools_${version}_${arch}.deb
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# The probe is packaged when the tree builds it; until then its absence is expected.
probe_expected=0
if grep -rqs 'add_executable(tessara-probe' src/; then
  probe_expected=1
else
  echo "note: this tree does not build tessara-probe; its absence from tessara-tools is expected"
fi

# --- file lists and control fields
for deb in "$main_deb" "$tools_deb"; do
  [[ -f "$deb" ]] || { fail "$deb was not built"; continue; }
  echo "== $deb ($(stat -c %s "$deb") bytes)"
  dpkg-deb -c "$deb"
  dpkg-deb -f "$deb"
  [[ $(dpkg-deb -f "$deb" Version) == "$version" ]] || fail "$deb: Version is not $version"
  for field in Package Maintainer Description Section Priority Architecture Depends; do
    [[ -n $(dpkg-deb -f "$deb" "$field") ]] || fail "$deb: no $field field"
  done
done
has_file() {  # deb path
  dpkg-deb -c "$1" | awk '{print $6}' | grep -qx "./$2" || fail "$1 lacks /$2"
}
for path in usr/bin/tessara usr/share/applications/$app_id.desktop \
  usr/share/metainfo/$app_id.metainfo.xml usr/share/icons/hicolor/scalable/apps/$app_id.svg \
  usr/share/icons/hicolor/48x48/apps/$app_id.png usr/share/icons/hicolor/128x128/apps/$app_id.png \
  usr/share/icons/hicolor/256x256/apps/$app_id.png usr/share/man/man1/tessara.1.gz \
  usr/share/doc/tessara/copyright usr/share/doc/tessara/changelog.gz; do
  has_file "$main_deb" "$path"
done
for path in usr/bin/tessara-send usr/share/man/man1/tessara-send.1.gz \
  usr/share/doc/tessara-tools/copyright usr/share/doc/tessara-tools/changelog.gz; do
  has_file "$tools_deb" "$path"
done
if [[ $probe_expected == 1 ]]; then
  has_file "$tools_deb" usr/bin/tessara-probe
  has_file "$tools_deb" usr/share/man/man1/tessara-probe.1.gz
fi
dpkg-deb -f "$main_deb" Depends | grep -q 'libqt6widgets6' ||
  fail "tessara: Depends does not name the Qt widgets library"

# --- unpack into a scratch root
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
dpkg -x "$main_deb" "$root"
dpkg -x "$tools_deb" "$root"

echo "== desktop-file-validate"
desktop-file-validate "$root/usr/share/applications/$app_id.desktop" || fail "desktop entry"
echo "== appstreamcli validate"
appstreamcli validate --no-net --explain "$root/usr/share/metainfo/$app_id.metainfo.xml" ||
  fail "AppStream metadata"
echo "== manual pages"
for page in "$root"/usr/share/man/man1/*.1.gz; do
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$page" 2>&1 >/dev/null)
  [[ -z "$warnings" ]] || fail "$(basename "$page"): $warnings"
done

echo "== lintian"
# Tags below error are printed and allowed; the list and reasons are in packaging/README.md.
lintian_status=0
lintian_out=$(lintian --fail-on error --display-info --tag-display-limit 0 "$main_deb" \
  "$tools_deb" 2>&1) || lintian_status=$?
grep -v 'running with root privileges' <<<"$lintian_out" || true
[[ $lintian_status == 0 ]] || fail "lintian reports errors"

echo "== programs from the scratch root"
check_version() {  # program
  local out
  if out=$("$root/usr/bin/$1" --version 2>&1) && [[ "$out" == "$1 $version" ]]; then
    echo "$1 --version: $out"
  else
    fail "$1 --version gave '$out'"
  fi
}
check_version tessara
check_version tessara-send
if [[ -x "$root/usr/bin/tessara-probe" ]]; then
  check_version tessara-probe
elif [[ $probe_expected == 1 ]]; then
  fail "tessara-probe is built by this tree but not packaged"
else
  echo "tessara-probe: not built by this tree yet, not checked"
fi

if [[ $failures -gt 0 ]]; then
  echo "package check: $failures failure(s)"
  exit 1
fi
echo "package check: all passed"
