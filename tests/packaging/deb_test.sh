#!/usr/bin/env bash
# The Debian package: its dependencies as the package tools computed them,
# then installed with dpkg into a throwaway root (the system's libraries
# serve its programs), run, and removed without a trace.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
require_packages
new_sandbox
version=$(bash "$run_file" --version)

depends=$(dpkg-deb -f "$deb_file" Depends)
for pkg in libc6 libgtk-3-0 libwebkit2gtk-4.1-0 libcurl4 libsodium23 xdg-utils; do
  check "Depends names $pkg" grep -Eq "(^|, )$pkg( |,|$)" <<<"$depends"
done
check "version" test "$(dpkg-deb -f "$deb_file" Version)" = "$version"
contents=$(dpkg-deb -c "$deb_file" | awk '{ print $6 }')
for f in ./usr/bin/solvane ./usr/bin/solvane-get ./usr/share/applications/solvane.desktop \
  ./usr/share/metainfo/tech.solvane.Downloader.metainfo.xml ./usr/share/icons/hicolor/scalable/apps/solvane.svg \
  ./usr/share/icons/hicolor/16x16/apps/solvane.png ./usr/share/icons/hicolor/512x512/apps/solvane.png \
  ./usr/share/man/man1/solvane.1.gz ./usr/share/man/man1/solvane-get.1.gz \
  ./usr/share/doc/solvane-downloader/copyright ./usr/share/solvane-downloader/package-manager; do
  check "holds $f" grep -qx "$f" <<<"$contents"
done

# A root of our own with an empty package database.
target="$sandbox/root"
mkdir -p "$target/var/lib/dpkg/info" "$target/var/lib/dpkg/updates"
touch "$target/var/lib/dpkg/status" "$target/var/lib/dpkg/available"
dpkg=(dpkg --root="$target" --force-not-root --force-depends --force-script-chrootless --log=/dev/null)
out=$("${dpkg[@]}" -i "$deb_file" 2>&1) || fail "dpkg -i: $out"
check "installed" grep -q '^Status: install ok installed' "$target/var/lib/dpkg/status"
check "menu entry valid" desktop-file-validate "$target/usr/share/applications/solvane.desktop"
check "marked as the package manager's copy" test "$(cat "$target/usr/share/solvane-downloader/package-manager")" = deb
check "solvane-get --help" "$target/usr/bin/solvane-get" --help
check "solvane --report-install" "$target/usr/bin/solvane" --report-install
check "  writes the install record" test "$(record_value Version)" = "$version"
check "  with the program's folder" test "$(record_value InstallDir)" = "$target/usr/bin"

out=$("${dpkg[@]}" --purge solvane-downloader 2>&1) || fail "dpkg --purge: $out"
check "removed without a trace" test -z "$(find "$target" -type f -not -path "$target/var/*")"
finish
