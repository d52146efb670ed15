#!/bin/bash
# Solvane Downloader @VERSION@: the per-user installer. A shell script with the
# program appended as a gzip'd tar (see packaging/make-run). No root needed.
#
#   installer [--silent|/S] [--update|/UPDATE]   install this version for this user
#   installer --uninstall [--silent]             remove it again, keeping the user's files
#
# The program goes to $XDG_DATA_HOME/solvane-downloader/<version>/ (default
# ~/.local/share), with "current" there pointing at it; ~/.local/bin/solvane
# and ~/.local/bin/solvane-get point through "current", so switching versions
# is one rename. The menu entry, icons, AppStream description and manual pages
# go under $XDG_DATA_HOME. At the end the installed program's --report-install
# writes the install record that makes it "the installed copy".
#
# --update is how the program's updater starts it (/S /UPDATE): wait for the
# running copy to end, install beside it, switch, remove the old version and
# start the new one. Its output goes to $XDG_STATE_HOME/solvane-downloader/installer.log.
set -euo pipefail
umask 022

version="@VERSION@"
payload_sha256="@PAYLOAD_SHA256@"
# The installer's own file, held open: the program's updater starts it
# through a descriptor (/proc/self/fd/N), and a name could change meanwhile.
exec {selffd}<"$0"
self=/proc/$$/fd/$selffd

silent=0 update=0 uninstall=0
for arg in "$@"; do
  case $arg in
    --silent | /S) silent=1 ;;
    --update | /UPDATE) update=1 ;;
    --uninstall) uninstall=1 ;;
    --version)
      echo "$version"
      exit 0
      ;;
    -h | --help)
      sed -n '2,17s/^# \{0,1\}//p' "$self"
      exit 0
      ;;
    *)
      echo "Unknown option: $arg (try --help)" >&2
      exit 2
      ;;
  esac
done
[ "$update" = 1 ] && silent=1

# An XDG variable counts only when it holds an absolute path.
xdg() { case ${1:-} in /*) printf '%s' "$1" ;; *) printf '%s' "$2" ;; esac }
: "${HOME:?HOME is not set}"
data=$(xdg "${XDG_DATA_HOME:-}" "$HOME/.local/share")
config=$(xdg "${XDG_CONFIG_HOME:-}" "$HOME/.config")
cache=$(xdg "${XDG_CACHE_HOME:-}" "$HOME/.cache")
state=$(xdg "${XDG_STATE_HOME:-}" "$HOME/.local/state")
bindir="$HOME/.local/bin"
root="$data/solvane-downloader"
# The install record, where the program keeps it (a "registry" key of files).
registry=$(xdg "${SOLVANE_REGISTRY_USER_ROOT:-}" "$config/SolvaneDownloader/registry")
record_key="$registry/software/solvane tech/solvane downloader"
programs=(solvane solvane-get)

if [ "$update" = 1 ]; then
  mkdir -p "$state/solvane-downloader"
  exec >>"$state/solvane-downloader/installer.log" 2>&1
  echo "--- $(date -u +%FT%TZ) updating to $version"
fi

say() { printf '%s\n' "$*"; }
fail() {
  printf 'Solvane Downloader: %s\n' "$*" >&2
  exit 1
}

ask() {
  [ "$silent" = 1 ] && return 0
  [ -t 0 ] || return 0
  local answer
  read -r -p "$1 [Y/n] " answer || return 1
  case $answer in "" | [Yy]*) return 0 ;; *) return 1 ;; esac
}

# Our own link: a symbolic link into the program's folder.
ours() { [ -L "$1" ] && case $(readlink "$1") in "$root"/*) true ;; *) false ;; esac }

# Replaces a link in one step: a new link beside it, renamed over it.
switch_link() {
  local target=$1 link=$2 tmp
  tmp="$(dirname "$link")/.$(basename "$link").new.$$"
  ln -sfn "$target" "$tmp"
  mv -Tf "$tmp" "$link"
}

refresh_caches() {
  if command -v update-desktop-database >/dev/null 2>&1 && [ -d "$data/applications" ]; then
    update-desktop-database -q "$data/applications" 2>/dev/null || true
  fi
  # An icon cache is kept current, never created: a cache that later goes
  # stale would hide other programs' icons installed without one.
  if [ -d "$data/icons/hicolor" ]; then
    touch "$data/icons/hicolor"
    if [ -f "$data/icons/hicolor/icon-theme.cache" ] && command -v gtk-update-icon-cache >/dev/null 2>&1; then
      gtk-update-icon-cache -q -f -t "$data/icons/hicolor" 2>/dev/null || true
    fi
  fi
}

# Processes of this user running the desktop program from our folder.
running_copies() {
  local p exe
  for p in /proc/[0-9]*; do
    [ -O "$p" ] || continue
    exe=$(readlink "$p/exe" 2>/dev/null) || continue
    case $exe in "$root"/*/bin/solvane | "$root"/*/bin/solvane" (deleted)") echo "${p#/proc/}" ;; esac
  done
}

wait_for_running_copy() {
  local waited=0
  while [ -n "$(running_copies)" ]; do
    if [ "$waited" -ge 600 ]; then
      say "The running copy hasn't ended after a minute; installing anyway."
      return
    fi
    sleep 0.1
    waited=$((waited + 1))
  done
}

lock() {
  mkdir -p "$root"
  exec {lockfd}>"$root/.lock"
  flock "$lockfd"
}

uninstall() {
  ask "Remove Solvane Downloader from $root? Your settings and downloads stay." || exit 1
  lock
  local f
  if [ -f "$root/installed-files" ]; then
    while IFS= read -r f; do
      case $f in "$data"/* | "$bindir"/*) ;; *) continue ;; esac
      if [ "${f#"$bindir"/}" != "$f" ]; then
        ours "$f" && rm -f "$f"
      elif [ -f "$f" ] || [ -L "$f" ]; then
        rm -f "$f"
      fi
    done <"$root/installed-files"
  fi
  for f in "${programs[@]}"; do ours "$bindir/$f" && rm -f "$bindir/$f"; done
  # The record and the downloaded updates; settings, key, queues and downloads stay.
  rm -rf "$record_key" "$cache/SolvaneDownloader/updates"
  rmdir "$(dirname "$record_key")" "$registry/software" "$registry" 2>/dev/null || true
  rm -rf "$root"
  refresh_caches
  say "Solvane Downloader is removed. Your settings and downloads are where they were."
}

# Where the payload starts: the line after the marker.
payload_line() { awk '/^__SOLVANE_PAYLOAD_BELOW__$/ { print NR + 1; exit }' "$self"; }

# The libraries the programs need that this system lacks, one a line:
# "<package>" where the package that brings it is known, else "?<library>".
missing_libraries() {
  local dir=$1 soname pkg
  while read -r soname; do
    pkg=$(awk -v s="$soname" '$1 == s { print $2; exit }' "$dir/share/solvane-downloader/libraries")
    printf '%s\n' "${pkg:-?$soname}"
  done < <(ldd "$dir/bin/solvane" "$dir/bin/solvane-get" 2>/dev/null | awk '/=> not found/ { print $1 }' | sort -u)
}

# The menu entry, pointed at the launcher (quoted as desktop entries quote).
write_desktop_entry() {
  local src=$1 dst=$2 exec=$bindir/solvane
  case $exec in
    *[!A-Za-z0-9/._+-]*)
      exec=$(printf '%s' "$exec" | sed -e 's/[\\"`$]/\\\\&/g' -e 's/%/%%/g')
      exec="\"$exec\""
      ;;
  esac
  mkdir -p "$(dirname "$dst")"
  # Through the environment: awk -v would undo the backslashes.
  SOLVANE_EXEC=$exec awk '/^TryExec=/ { next } /^Exec=/ { print "Exec=" ENVIRON["SOLVANE_EXEC"]; next } { print }' \
    "$src" >"$dst.new.$$"
  mv -f "$dst.new.$$" "$dst"
}

# A failed installation leaves things as they were; the copy that quit for
# an update is started again.
abandon() {
  rm -rf "$tmp" ${fresh_root:+"$fresh_root"}
  if [ "$update" = 1 ] && [ -x "$root/current/bin/solvane" ]; then
    say "The update failed; starting the installed version again."
    setsid -f "$root/current/bin/solvane" </dev/null >/dev/null 2>&1 || true
  fi
}

install_program() {
  local line
  line=$(payload_line)
  [ -n "$line" ] || fail "this copy of the installer holds no program; download the installer again."
  ask "Install Solvane Downloader $version for $(id -un) in $root?" || exit 1

  # Until the switch, a failure leaves things as they were (a program
  # folder made for this run goes too).
  [ -d "$root" ] && fresh_root="" || fresh_root=$root
  lock
  tmp="$root/.new-$version.$$"
  rm -rf "$tmp"
  mkdir -p "$tmp"
  trap 'abandon' EXIT
  tail -n +"$line" "$self" >"$tmp/payload.tar.gz"
  [ "$(sha256sum <"$tmp/payload.tar.gz" | cut -d' ' -f1)" = "$payload_sha256" ] ||
    fail "the installer is damaged (its contents don't match their checksum); download it again."
  mkdir "$tmp/program"
  tar -xzf "$tmp/payload.tar.gz" -C "$tmp/program" --no-same-owner
  rm -f "$tmp/payload.tar.gz"

  local missing packages libraries
  missing=$(missing_libraries "$tmp/program" | sort -u)
  if [ -n "$missing" ]; then
    packages=$(grep -v '^?' <<<"$missing" | tr '\n' ' ' | sed 's/ *$//') || true
    libraries=$(grep '^?' <<<"$missing" | cut -c2- | tr '\n' ' ' | sed 's/ *$//') || true
    {
      echo "Solvane Downloader needs libraries this system lacks. Nothing was installed."
      [ -z "$packages" ] || printf 'Install them with\n\n    sudo apt-get install %s\n\n' "$packages"
      [ -z "$libraries" ] || printf 'Libraries not found, from packages the installer can'"'"'t name: %s\n' "$libraries"
      echo "Then run the installer again."
    } >&2
    exit 1
  fi
  local p
  for p in "${programs[@]}"; do
    if [ -e "$bindir/$p" ] || [ -L "$bindir/$p" ]; then
      ours "$bindir/$p" || fail "$bindir/$p exists and isn't ours; move it away and run the installer again. Nothing was installed."
    fi
  done

  if [ "$update" = 1 ]; then wait_for_running_copy; fi

  # The new version beside the old ones, then one rename switches to it.
  local target="$root/$version" old=""
  if [ -e "$target" ]; then
    old="$root/.old-$version.$$"
    mv -T "$target" "$old"
  fi
  mv -T "$tmp/program" "$target"
  fresh_root=""
  switch_link "$version" "$root/current"
  mkdir -p "$bindir"
  for p in "${programs[@]}"; do switch_link "$root/current/bin/$p" "$bindir/$p"; done

  # Desktop integration, listed for --uninstall.
  local files=() src rel
  write_desktop_entry "$target/share/applications/solvane.desktop" "$data/applications/solvane.desktop"
  files+=("$data/applications/solvane.desktop")
  while IFS= read -r src; do
    rel=${src#"$target/share/"}
    mkdir -p "$(dirname "$data/$rel")"
    cp -f "$src" "$data/$rel.new.$$"
    mv -f "$data/$rel.new.$$" "$data/$rel"
    files+=("$data/$rel")
  done < <(find "$target/share/icons" "$target/share/metainfo" "$target/share/man" -type f)
  for p in "${programs[@]}"; do files+=("$bindir/$p"); done
  printf '%s\n' "${files[@]}" >"$root/installed-files"
  head -n $((line - 2)) "$self" >"$root/uninstall"
  chmod 0755 "$root/uninstall"

  # Every other version goes.
  local d
  for d in "$root"/*; do
    case ${d##*/} in "$version" | current | installed-files | uninstall) continue ;; esac
    [ -d "$d" ] && [ ! -L "$d" ] && rm -rf "$d"
  done
  rm -rf "$old" "$root"/.new-* "$root"/.old-*
  trap - EXIT
  refresh_caches

  "$target/bin/solvane" --report-install || say "The installed program couldn't record its installation."

  if [ "$update" = 1 ]; then
    say "Updated to $version; starting it."
    setsid -f "$target/bin/solvane" </dev/null >/dev/null 2>&1
  else
    say "Solvane Downloader $version is installed: find it in the applications menu, or run solvane."
    case ":$PATH:" in *":$bindir:"*) ;; *) say "($bindir isn't on your PATH yet; it is after you log in again.)" ;; esac
    say "To remove it: $root/uninstall --uninstall"
  fi
}

if [ "$uninstall" = 1 ]; then uninstall; else install_program; fi
exit 0
