#!/usr/bin/env bash
# The per-user installer's own behaviour, around a stand-in program
# (fake_solvane.c) packed by packaging/make-run in any version, so it needs no
# release build: started by sh, updates in a row each started by the copy the
# previous one started, downgrades, a full disk and a failure after the
# switch, a program folder that is a link, --uninstall with another
# XDG_DATA_HOME, and odd characters in HOME. A full disk and a read-only
# folder are mounts, so those parts need root.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
new_sandbox
for tool in gcc dash flock setsid desktop-file-validate; do
  command -v "$tool" >/dev/null || fail "$tool is missing (bash scripts/install-deps installs it)"
done
is_root=0
[ "$(id -u)" = 0 ] && is_root=1

run_dir="$sandbox/runs"
for v in 7.0.0 7.1.0 7.2.0; do make_fake_run $v "$run_dir" >/dev/null || fail "making the $v installer"; done
run_70="$run_dir/solvane-downloader-7.0.0-x86_64.run"
run_71="$run_dir/solvane-downloader-7.1.0-x86_64.run"
run_72="$run_dir/solvane-downloader-7.2.0-x86_64.run"

# Conditions read afresh at every try.
runs() { [ -n "$(running "$root/$1")" ]; }
gone() { [ -z "$(running "$root/$1")" ]; }
recorded() { [ "$(record_value Version)" = "$1" ] && [ "$(record_value InstallDir)" = "$root/$1/bin" ]; }
versions() { find "$root" -mindepth 1 -maxdepth 1 -name '[0-9]*' -printf '%f\n' | sort | tr '\n' ' ' | sed 's/ $//'; }
log_file() { echo "$HOME/.local/state/solvane-downloader/installer.log"; }
stop_all() { # ends the stand-in programs of this HOME
  local v pid
  for v in 7.0.0 7.1.0 7.2.0; do for pid in $(running "$root/$v"); do kill -TERM "$pid"; done; done
  wait_until 50 gone 7.0.0 && wait_until 50 gone 7.1.0 && wait_until 50 gone 7.2.0
}
# The descriptors a copy noted at its start: none to the lock or an installer.
clean_descriptors() { [ -s "$HOME/fds-$1" ] && ! grep -E '/\.lock$|\.run(\.taken)?( \(deleted\))?$' "$HOME/fds-$1"; }

# --- Started by sh (dash), and its --help speaks to users.
use_home "$sandbox/chain"
mkdir -p "$HOME"
out=$(sh "$run_70" --help 2>&1)
check "sh: --help" test $? = 0
for word in --silent --update --uninstall --allow-downgrade "$root/7.0.0" "$bindir/solvane"; do
  check "  names $word" grep -qF -- "$word" <<<"$out"
done
check "  says nothing of how it is built" bash -c '! grep -Eqiw "payload|tar|sha-?256|__SOLVANE_PAYLOAD_BELOW__" <<<"$1"' _ "$out"
out=$(sh "$run_70" --silent 2>&1)
check "sh: installs" test $? = 0 -a "$(readlink "$root/current")" = 7.0.0
check "  no shell errors" bash -c '! grep -qi "illegal option\|not found\|syntax error" <<<"$1"' _ "$out"
check "  the record names 7.0.0" recorded 7.0.0
check "started directly" "$run_70" --version
check "  says its version" test "$("$run_70" --version)" = 7.0.0

# --- Updates in a row, 7.0 -> 7.1 -> 7.2, each installer started by the copy
# the previous one started. 7.0 itself runs as an older installer left it:
# holding the installer's lock.
cp "$run_71" "$HOME/offer-7.0.0.run"
cp "$run_72" "$HOME/offer-7.1.0.run"
(
  exec 9>>"$root/.lock"
  flock 9
  setsid -f "$bindir/solvane" </dev/null >/dev/null 2>&1
)
check "the chain ends at 7.2.0, recorded" wait_until 600 recorded 7.2.0
check "  7.2.0 runs" wait_until 100 runs 7.2.0
check "  7.0.0 and 7.1.0 ended" test -z "$(running "$root/7.0.0")$(running "$root/7.1.0")"
check "  one version folder left" test "$(versions)" = 7.2.0
check "  current and the launchers lead to it" test "$(readlink -f "$bindir/solvane")" = "$root/7.2.0/bin/solvane"
check "  7.1.0 held no descriptor to the lock or an installer" clean_descriptors 7.1.0
check "  7.2.0 neither" clean_descriptors 7.2.0
check "  the log has both updates" grep -q "Updated to 7.2.0" "$(log_file)"
check "    7.1.0 too" grep -q "Updated to 7.1.0" "$(log_file)"
check "  nothing left over in the program folder" test -z "$(find "$root" -mindepth 1 -maxdepth 1 -name '.*' ! -name .lock)"

# --- Downgrades: never as an update; a plain install only on purpose.
out=$(bash "$run_70" /S /UPDATE 2>&1)
check "an update to an older version is refused" test $? -ne 0
check "  and logged" grep -q "7.2.0 is installed, newer than this update's 7.0.0" "$(log_file)"
check "  7.2.0 stays current" test "$(readlink "$root/current")" = 7.2.0 -a "$(versions)" = 7.2.0
check "  7.2.0 runs" runs 7.2.0
stop_all
out=$(bash "$run_70" --silent 2>&1)
check "a silent install of an older version is refused" test $? -ne 0
check "  naming --allow-downgrade" grep -q -- "--allow-downgrade" <<<"$out"
check "  7.2.0 stays" test "$(readlink "$root/current")" = 7.2.0 -a "$(versions)" = 7.2.0
out=$(bash "$run_70" --silent --allow-downgrade 2>&1)
check "--allow-downgrade installs it" test $? = 0 -a "$(readlink "$root/current")" = 7.0.0
check "  in place of 7.2.0" test "$(versions)" = 7.0.0
check "  recorded" recorded 7.0.0
out=$(bash "$run_71" --silent 2>&1)
check "a newer version installs without asking" test $? = 0 -a "$(versions)" = 7.1.0

# Another installation holding the lock: waited for, and said so.
flock "$root/.lock" sleep 2 &
sleep 0.5
out=$(bash "$run_71" --silent 2>&1)
check "an installation waits for the one that holds the lock" test $? = 0
check "  and says so" grep -q "Waiting for another installation" <<<"$out"
wait

# --- --uninstall with another XDG_DATA_HOME, from the .run: the installed copy
# goes (found through the install record), with the folders it made.
out=$(XDG_DATA_HOME="$sandbox/elsewhere" bash "$run_72" --uninstall --silent 2>&1)
check "uninstall with another XDG_DATA_HOME" test $? = 0
check "  the program folder is gone" test ! -e "$root"
check "  the launchers" test ! -e "$bindir/solvane" -a ! -L "$bindir/solvane" -a ! -L "$bindir/solvane-get"
check "  the menu entry and the folders the installer made" \
  test ! -e "$data/applications" -a ! -e "$data/icons" -a ! -e "$data/metainfo" -a ! -e "$data/man" -a ! -e "$bindir"
check "  the record" test ! -e "$record"
check "  nothing made in the other XDG_DATA_HOME" test ! -e "$sandbox/elsewhere"
out=$(bash "$run_72" --uninstall --silent 2>&1)
check "uninstalling again is refused" test $? -ne 0
check "  saying nothing is installed" grep -q "isn't installed" <<<"$out"

# The same with the uninstaller the installer left, beside the user's own
# menu entry, which stays with its folder.
mkdir -p "$data/applications"
cp "$here/../../data/solvane.desktop" "$data/applications/other.desktop"
bash "$run_70" --silent >/dev/null 2>&1 || fail "installing 7.0.0 again"
out=$(XDG_DATA_HOME="$sandbox/elsewhere" "$root/uninstall" --uninstall --silent 2>&1)
check "the left uninstaller with another XDG_DATA_HOME" test $? = 0 -a ! -e "$root" -a ! -e "$data/applications/solvane.desktop"
check "  keeps the user's menu entry" test -s "$data/applications/other.desktop"
check "  removes the folders it made" test ! -e "$data/icons" -a ! -e "$bindir"

# --- An update with no per-user copy installed (the package manager's copy
# starting one) installs nothing.
use_home "$sandbox/system-copy"
mkdir -p "$HOME"
out=$(bash "$run_71" /S /UPDATE 2>&1)
check "an update with nothing installed per user is refused" test $? -ne 0
check "  pointing to the package manager" grep -q "updated with it" "$(log_file)"
check "  nothing installed" test ! -e "$root" -a ! -e "$bindir"

# --- A program folder that is a link: refused, and what it leads to stays.
use_home "$sandbox/linked"
mkdir -p "$HOME/stuff/Photos" "$data"
echo photo >"$HOME/stuff/Photos/a.jpg"
ln -s "$HOME/stuff" "$root"
out=$(bash "$run_70" --silent 2>&1)
check "a linked program folder is refused" test $? -ne 0
check "  saying so" grep -q "is a link" <<<"$out"
check "  the folder it leads to keeps its files" test -s "$HOME/stuff/Photos/a.jpg"
check "  nothing installed" test ! -e "$HOME/stuff/current" -a ! -e "$HOME/stuff/7.0.0" -a ! -e "$bindir"
rm "$root"
# A folder in the program folder that isn't a version the installer made stays.
mkdir -p "$root/notes"
echo mine >"$root/notes/todo.txt"
bash "$run_70" --silent >/dev/null 2>&1 && bash "$run_71" --silent >/dev/null 2>&1
check "an update keeps a folder that isn't the installer's" test -s "$root/notes/todo.txt" -a "$(versions)" = 7.1.0
out=$("$root/uninstall" --uninstall --silent 2>&1)
check "  so does the uninstall, which says so" test -s "$root/notes/todo.txt" -a ! -e "$root/7.1.0"
check "    in its message" grep -q "stays" <<<"$out"

# --- Odd characters in HOME: a space, a backslash, quotes, a dollar sign.
use_home "$sandbox/o d\\d'h\"o\$me%x"
mkdir -p "$HOME"
out=$(bash "$run_70" --silent 2>&1)
check "a HOME with a backslash, quotes and \$ installs" test $? = 0 -a -x "$root/7.0.0/bin/solvane"
check "  the menu entry is valid" desktop-file-validate "$data/applications/solvane.desktop"
check "  the launcher works" "$bindir/solvane" --report-install
check "  the record names the folder" recorded 7.0.0
check "  and uninstalls" "$root/uninstall" --uninstall --silent
check "    completely" test ! -e "$root" -a ! -e "$data/applications"
use_home "$sandbox/new
line"
mkdir -p "$HOME"
out=$(bash "$run_70" --silent 2>&1)
check "a HOME with a line break is refused" test $? -ne 0
check "  saying why" grep -q "line break" <<<"$out"
check "  nothing installed" test ! -e "$HOME/.local"

# --- A full disk: the update fails before the switch, and the copy that quit
# for it runs again, unchanged.
if [ "$is_root" = 1 ]; then
  use_home "$sandbox/full"
  mkdir -p "$HOME"
  mount -t tmpfs -o size=2m tmpfs "$HOME" && sandbox_mounts+=("$HOME") || fail "mounting a tmpfs"
  bash "$run_70" --silent >/dev/null 2>&1 || fail "installing 7.0.0 on the small disk"
  cp "$run_71" "$HOME/offer-7.0.0.run"
  dd if=/dev/zero of="$HOME/filler" bs=64k 2>/dev/null
  setsid -f "$bindir/solvane" </dev/null >/dev/null 2>&1
  check "full disk: 7.0.0 took the offer" wait_until 100 test -e "$HOME/offer-7.0.0.run.taken"
  first=$(running "$root/7.0.0")
  restarted() {
    local p
    p=$(running "$root/7.0.0")
    [ -n "$p" ] && [ "$p" != "$first" ]
  }
  check "  7.0.0 runs again" wait_until 300 restarted
  check "  and stays current" test "$(readlink "$root/current")" = 7.0.0 -a "$(versions)" = 7.0.0
  check "  nothing left over" test -z "$(find "$root" -mindepth 1 -maxdepth 1 -name '.new-*')"
  stop_all
  rm -f "$HOME/filler"
  umount -l "$HOME" && sandbox_mounts=()
fi

# --- A failure after the switch (a read-only menu folder) and a program that
# can't write its record: the update still completes, with warnings.
use_home "$sandbox/readonly"
mkdir -p "$HOME"
bash "$run_70" --silent >/dev/null 2>&1 || fail "installing 7.0.0"
cp "$run_71" "$HOME/offer-7.0.0.run"
if [ "$is_root" = 1 ]; then
  mount --bind "$data/applications" "$data/applications" && sandbox_mounts+=("$data/applications") &&
    mount -o remount,ro,bind "$data/applications" || fail "making the menu folder read-only"
else
  chmod a-w "$data/applications"
fi
setsid -f "$bindir/solvane" </dev/null >/dev/null 2>&1
check "after the switch: 7.1.0 runs" wait_until 300 runs 7.1.0
check "  7.0.0 ended and its folder went" test -z "$(running "$root/7.0.0")" -a "$(versions)" = 7.1.0
check "  the record says 7.1.0" recorded 7.1.0
check "  the file list names 7.1.0" grep -qa "version:7.1.0" "$root/installed-files"
check "  the log warns of the menu entry" grep -q "Warning: couldn't write the menu entry" "$(log_file)"
check "  and says the update is done" grep -q "Updated to 7.1.0 with 1 warning" "$(log_file)"
check "  never that it failed" bash -c '! grep -q "failed" "$1"' _ "$(log_file)"
stop_all
if [ "$is_root" = 1 ]; then umount -l "$data/applications" && sandbox_mounts=(); else chmod u+w "$data/applications"; fi
touch "$HOME/report-fails"
cp "$run_72" "$HOME/offer-7.1.0.run"
setsid -f "$bindir/solvane" </dev/null >/dev/null 2>&1
check "a record that can't be written: 7.2.0 runs all the same" wait_until 300 runs 7.2.0
check "  the log says so" grep -q "Warning: the installed program couldn't record its installation" "$(log_file)"
check "  and the file list names 7.2.0" grep -qa "version:7.2.0" "$root/installed-files"
stop_all
finish
