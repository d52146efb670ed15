#!/usr/bin/env bash
# The per-user installer in a sandbox HOME: what it installs and where, the
# install record its end writes, a second run, a launcher that isn't ours, a
# system without the libraries, and --uninstall, which keeps the user's files.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
require_packages
new_sandbox
version=$(bash "$run_file" --version)

# The user's own files, which an uninstall keeps.
mkdir -p "$config/SolvaneDownloader" "$HOME/Downloads/Holiday"
echo '{"termsAccepted":"2026-10-28"}' >"$config/SolvaneDownloader/settings.json"
echo 'queued' >"$config/SolvaneDownloader/events.json"
echo 'queued' >"$config/SolvaneDownloader/outbox.json"
echo 'photo' >"$HOME/Downloads/Holiday/a.jpg"

# A launcher name taken by something else: refused, nothing installed.
mkdir -p "$bindir"
echo '#!/bin/sh' >"$bindir/solvane"
out=$(bash "$run_file" --silent 2>&1)
check "a foreign ~/.local/bin/solvane is refused" test $? -ne 0
check "the refusal names the file" grep -q "$bindir/solvane exists and isn't ours" <<<"$out"
check "nothing was installed beside it" test ! -e "$root" -a ! -e "$bindir/solvane-get"
rm "$bindir/solvane"

out=$(bash "$run_file" --silent 2>&1) || fail "install: $out"
check "installed in its version folder" test -x "$root/$version/bin/solvane" -a -x "$root/$version/bin/solvane-get"
check "current points at it" test "$(readlink "$root/current")" = "$version"
for p in solvane solvane-get; do
  check "~/.local/bin/$p points through current" test "$(readlink "$bindir/$p")" = "$root/current/bin/$p"
done
desktop="$data/applications/solvane.desktop"
check "menu entry valid" desktop-file-validate "$desktop"
check "menu entry starts the launcher" grep -qx "Exec=$bindir/solvane" "$desktop"
for size in 16 22 24 32 48 64 128 256 512; do
  check "icon ${size}px" test -s "$data/icons/hicolor/${size}x${size}/apps/solvane.png"
done
check "scalable icon" test -s "$data/icons/hicolor/scalable/apps/solvane.svg"
check "AppStream data valid" appstreamcli validate --no-net "$data/metainfo/tech.solvane.Downloader.metainfo.xml"
check "manual pages" test -s "$data/man/man1/solvane.1.gz" -a -s "$data/man/man1/solvane-get.1.gz"
check "the uninstaller stays" test -x "$root/uninstall"

# The install record, written by the installed copy's --report-install.
id=$(record_value InstallId)
check "record: InstallId of 32 hex digits" grep -Eqx '[0-9a-f]{32}' <<<"$id"
check "record: Version" test "$(record_value Version)" = "$version"
check "record: InstallDir is the program's folder" test "$(record_value InstallDir)" = "$root/$version/bin"
check "record: PingSent 0 with no service reachable" test "$(record_value PingSent)" = 0
check "solvane --report-install of the installed copy" "$bindir/solvane" --report-install
check "  keeps the identifier" test "$(record_value InstallId)" = "$id"
check "solvane-get --help" "$bindir/solvane-get" --help
check "solvane-get --version" grep -qx "solvane-get $version" <<<"$("$bindir/solvane-get" --version)"

# Again: the same single version, the same identifier.
out=$(bash "$run_file" --silent 2>&1) || fail "second install: $out"
check "a second run keeps one version" test "$(ls "$root" | grep -c '^[0-9]')" = 1
check "  and the identifier" test "$(record_value InstallId)" = "$id"

# Uninstall with the copy the installer left: everything it installed goes.
out=$("$root/uninstall" --uninstall --silent 2>&1) || fail "uninstall: $out"
check "program folder removed" test ! -e "$root"
check "launchers removed" test ! -e "$bindir/solvane" -a ! -L "$bindir/solvane" -a ! -e "$bindir/solvane-get"
check "menu entry removed" test ! -e "$desktop"
check "icons removed" test -z "$(find "$data/icons" -name 'solvane.*' 2>/dev/null)"
check "AppStream data and manual pages removed" test -z "$(find "$data/metainfo" "$data/man" -type f 2>/dev/null)"
check "install record removed" test ! -e "$(dirname "$record")"
for f in SolvaneDownloader/settings.json SolvaneDownloader/events.json SolvaneDownloader/outbox.json; do
  check "kept: $f" test -s "$config/$f"
done
check "kept: the downloads" test -s "$HOME/Downloads/Holiday/a.jpg"

# A system without a library the programs need: the packages to install,
# non-zero, nothing installed. The installer around a program linked
# against a library that is then taken away.
fake=$(mktemp -d "$sandbox/fake.XXXXXX")
mkdir -p "$fake/tree/bin" "$fake/tree/share/solvane-downloader"
echo 'int solvane_gone(void) { return 0; }' | gcc -shared -fPIC -x c - -o "$fake/libsolvanegone.so.1" -Wl,-soname,libsolvanegone.so.1
echo 'int solvane_gone(void); int main(void) { return solvane_gone(); }' |
  gcc -x c - -x none -o "$fake/tree/bin/solvane" "$fake/libsolvanegone.so.1"
cp "$fake/tree/bin/solvane" "$fake/tree/bin/solvane-get"
rm "$fake/libsolvanegone.so.1"
echo "libsolvanegone.so.1 libsolvane-gone1" >"$fake/tree/share/solvane-downloader/libraries"
tar -C "$fake/tree" -czf "$fake/payload.tar.gz" .
sum=$(sha256sum <"$fake/payload.tar.gz" | cut -d' ' -f1)
{
  sed -e "s|@VERSION@|9.9.9|g" -e "s|@PAYLOAD_SHA256@|$sum|" "$here/../../packaging/run/installer.sh"
  echo "__SOLVANE_PAYLOAD_BELOW__"
  cat "$fake/payload.tar.gz"
} >"$fake/missing.run"
out=$(bash "$fake/missing.run" --silent 2>&1)
check "missing libraries: non-zero" test $? -ne 0
check "  one apt-get line with the package" grep -qx "    sudo apt-get install libsolvane-gone1" <<<"$out"
check "  nothing installed" test ! -e "$root" -a ! -e "$bindir/solvane"

# A damaged installer is refused before anything is installed.
head -c -100 "$run_file" >"$fake/truncated.run"
out=$(bash "$fake/truncated.run" --silent 2>&1)
check "a truncated installer is refused" test $? -ne 0
check "  as damaged" grep -q "the installer is damaged" <<<"$out"
check "  nothing installed" test ! -e "$root"
finish
