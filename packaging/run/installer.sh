#!/bin/bash
# Solvane Downloader @VERSION@: the per-user installer. A shell script with the
# program appended as a gzip'd tar (see packaging/make-run). No root needed.
# What users read is in usage() below; docs/packaging.md describes the layout.
#
# Users start it with sh (dash on Debian), bash or directly; the program's
# updater starts it as "/S" "/UPDATE" through a descriptor (/proc/self/fd/N).
# The lines up to the bash check must stay plain POSIX sh.
if [ -n "${BASH_VERSION:-}" ]; then
  set +o posix
elif [ -n "${SOLVANE_INSTALLER_REEXEC:-}" ]; then
  echo "Solvane Downloader: the installer couldn't start under bash." >&2
  exit 1
elif ! command -v bash >/dev/null 2>&1; then
  echo "Solvane Downloader: the installer needs bash (sudo apt-get install bash)." >&2
  exit 1
elif [ ! -f "$0" ]; then
  echo "Solvane Downloader: start the installer from its file: sh solvane-downloader-@VERSION@-x86_64.run" >&2
  exit 1
else
  SOLVANE_INSTALLER_REEXEC=1 exec bash "$0" "$@"
fi
unset SOLVANE_INSTALLER_REEXEC
set -euo pipefail
umask 022

version="@VERSION@"
payload_sha256="@PAYLOAD_SHA256@"
# The installer's own file, held open: a name could change meanwhile.
exec {selffd}<"$0" || {
  echo "Solvane Downloader: start the installer from its file: sh solvane-downloader-@VERSION@-x86_64.run" >&2
  exit 1
}
self=/proc/$$/fd/$selffd

# Descriptors inherited from whatever started us (a program may hold an older
# installer's lock, or the file it started us from) are closed, so that we
# never wait on a lock we hold ourselves nor hand them on. Bash's own
# descriptors are close-on-exec and stay.
close_inherited() {
  local fd flags
  for fd in /proc/$$/fd/*; do
    fd=${fd##*/}
    case $fd in 0 | 1 | 2 | "$selffd" | *[!0-9]*) continue ;; esac
    flags=$(awk '$1 == "flags:" { print $2 }' "/proc/$$/fdinfo/$fd" 2>/dev/null) || continue
    [ -n "$flags" ] || continue
    # O_CLOEXEC is 02000000 (octal).
    if [ $((8#$flags & 8#2000000)) -eq 0 ]; then eval "exec $fd>&-" 2>/dev/null || true; fi
  done
}
close_inherited

silent=0 update=0 uninstall=0 allow_downgrade=0 help=0
for arg in "$@"; do
  case $arg in
    --silent | /S) silent=1 ;;
    --update | /UPDATE) update=1 ;;
    --uninstall) uninstall=1 ;;
    --allow-downgrade) allow_downgrade=1 ;;
    --version)
      echo "$version"
      exit 0
      ;;
    -h | --help) help=1 ;;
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
log="$state/solvane-downloader/installer.log"

usage() {
  cat <<EOF
Solvane Downloader $version, installer for one user (no administrator rights needed)

Usage: sh $(basename "$0") [OPTION]

  (no option)         ask once, then install
  --silent, /S        install without asking
  --update, /UPDATE   update the running program: wait for it to close, install,
                      start the new version (what "Install update" does); never
                      installs a version older than the installed one; writes
                      to $log
  --allow-downgrade   install even when a newer version is installed
  --uninstall         remove the program (asks first unless --silent); your
                      settings and downloads stay
  --version           print the version of this installer
  -h, --help          print this text

It installs
  the program         $root/$version
  the commands        $bindir/solvane, $bindir/solvane-get
  the menu entry      $data/applications/solvane.desktop
  icons, AppStream data and manual pages under $data

To remove it later: $root/uninstall --uninstall
EOF
}
if [ "$help" = 1 ]; then
  usage
  exit 0
fi

say() { printf '%s\n' "$*" 2>/dev/null || true; }
fail() {
  printf 'Solvane Downloader: %s\n' "$*" >&2 2>/dev/null || true
  exit 1
}
warnings=()
warn() {
  warnings+=("$*")
  say "Warning: $*"
}

# Whatever happens, a copy that quit for an update is started again (the
# handler is in place before the first write, which a full disk can fail).
phase=start tmp="" fresh_root="" target=""
trap 'on_exit' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

if [ "$update" = 1 ]; then
  mkdir -p "$state/solvane-downloader" 2>/dev/null || true
  # Without a log (a full disk), say nothing rather than fail.
  exec >>"$log" 2>&1 || exec >/dev/null 2>&1 || true
  say "--- $(date -u +%FT%TZ) updating to $version"
fi

# A line break in a path would split the file lists and the menu entry.
for path in "$HOME" "$data" "$config" "$cache" "$state" "$registry"; do
  case $path in *$'\n'*) fail "the folder \"$path\" has a line break in its name; the installer can't work there. Nothing was changed." ;; esac
done

# Runs a program without the installer's lock and own file open, so that it
# neither keeps the lock (and blocks the next installer) nor this file.
without_own_fds() {
  (
    [ -z "${lockfd:-}" ] || exec {lockfd}>&-
    exec {selffd}<&-
    exec "$@"
  )
}

ask() { # ask QUESTION: yes by default; a non-interactive run counts as yes
  [ "$silent" = 1 ] && return 0
  [ -t 0 ] || return 0
  local answer
  read -r -p "$1 [Y/n] " answer || return 1
  case $answer in "" | [Yy]*) return 0 ;; *) return 1 ;; esac
}
ask_no() { # ask_no QUESTION: no by default, and without a terminal
  [ "$silent" = 0 ] && [ -t 0 ] || return 1
  local answer
  read -r -p "$1 [y/N] " answer || return 1
  case $answer in [Yy]*) return 0 ;; *) return 1 ;; esac
}

# Our own link: a symbolic link into the program's folder.
ours() { [ -L "$1" ] && case $(readlink "$1") in "$root"/*) true ;; *) false ;; esac }

# A folder name that is a version (digits and dots).
is_version() { [[ $1 =~ ^[0-9]+(\.[0-9]+)*$ ]]; }

# Succeeds when version $1 is older than $2, compared number by number.
older() {
  is_version "$1" && is_version "$2" || return 1
  local -a a b
  IFS=. read -r -a a <<<"$1"
  IFS=. read -r -a b <<<"$2"
  local i x y
  for ((i = 0; i < ${#a[@]} || i < ${#b[@]}; i++)); do
    x=${a[i]:-0} y=${b[i]:-0}
    x=${x#"${x%%[!0]*}"} y=${y#"${y%%[!0]*}"}
    [ ${#x} -eq ${#y} ] || { [ ${#x} -lt ${#y} ]; return; }
    [ "$x" = "$y" ] && continue
    [[ $x < $y ]]
    return
  done
  return 1
}

# The version "current" names, when it is one.
installed_version() {
  local v
  v=$(readlink "$root/current" 2>/dev/null) || return 0
  if is_version "$v"; then printf '%s' "$v"; fi
}

# Replaces a link in one step: a new link beside it, renamed over it.
switch_link() {
  local target=$1 link=$2 tmp
  tmp="$(dirname "$link")/.$(basename "$link").new.$$"
  ln -sfn "$target" "$tmp" && mv -Tf "$tmp" "$link"
}

# Makes a folder and its missing parents, noting the ones it made (which
# --uninstall removes again when they are empty).
created=()
make_dir() {
  local d=$1 missing=()
  while [ ! -d "$d" ] && [ "$d" != / ] && [ -n "$d" ]; do
    missing+=("$d")
    d=$(dirname "$d")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  mkdir -p "$1" || return 1
  created+=("${missing[@]}")
}

refresh_caches() {
  if command -v update-desktop-database >/dev/null 2>&1 && [ -d "$data/applications" ]; then
    update-desktop-database -q "$data/applications" 2>/dev/null || true
  fi
  # An icon cache is kept current, never created: a cache that later goes
  # stale would hide other programs' icons installed without one.
  if [ -d "$data/icons/hicolor" ]; then
    touch "$data/icons/hicolor" 2>/dev/null || true
    if [ -f "$data/icons/hicolor/icon-theme.cache" ] && command -v gtk-update-icon-cache >/dev/null 2>&1; then
      gtk-update-icon-cache -q -f -t "$data/icons/hicolor" 2>/dev/null || true
    fi
  fi
}

# Processes of this user running the desktop program from our folder (one
# find for all of them: a readlink each would fork hundreds of times).
running_copies() {
  local dir exe
  while IFS=$'\t' read -r dir exe; do
    case $exe in "$root"/*/bin/solvane | "$root"/*/bin/solvane" (deleted)") echo "${dir#/proc/}" ;; esac
  done < <(find /proc/[0-9]* -maxdepth 1 -name exe -user "$(id -u)" -printf '%h\t%l\n' 2>/dev/null)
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

# Processes that hold the lock file open, as "pid (name)".
lock_holders() {
  local fd target pid
  while IFS=$'\t' read -r fd target; do
    [ "$target" = "$root/.lock" ] || continue
    pid=${fd#/proc/}
    pid=${pid%%/*}
    [ "$pid" = "$$" ] && continue
    printf '%s (%s) ' "$pid" "$(cat "/proc/$pid/comm" 2>/dev/null)"
  done < <(find /proc/[0-9]*/fd -mindepth 1 -maxdepth 1 -printf '%h\t%l\n' 2>/dev/null)
}

# Two installers never work at once; the wait for the other one is bounded.
lock() {
  make_dir "$root" || fail "couldn't create $root. Nothing was changed."
  exec {lockfd}>>"$root/.lock" || fail "couldn't open $root/.lock. Nothing was changed."
  flock -n "$lockfd" && return 0
  say "Waiting for another installation of Solvane Downloader to finish (it holds $root/.lock)..."
  flock -w 120 "$lockfd" && return 0
  local holders
  holders=$(lock_holders)
  fail "another installation still holds $root/.lock after two minutes${holders:+ (process ${holders% })}." \
    "End it or log out and in again, then run the installer again. Nothing was changed."
}

refuse_linked_root() {
  if [ -L "$root" ]; then
    fail "$root is a link (to $(readlink "$root")), not a folder of its own; the installer works only in a folder of its own. Move the link away and run the installer again. Nothing was changed."
  fi
}

# The file list: NUL-separated entries "file:PATH" (installed files),
# "dir:PATH" (folders the installer made) and "version:NAME" (version folders
# in the program folder). A list without NULs is an older installer's: one
# file a line.
list_files=() list_dirs=() list_versions=()
read_list() {
  local list=$1 e
  list_files=() list_dirs=() list_versions=()
  [ -f "$list" ] || return 0
  if tr -d '\000' <"$list" | cmp -s - "$list"; then
    while IFS= read -r e; do [ -z "$e" ] || list_files+=("$e"); done <"$list"
    return 0
  fi
  while IFS= read -r -d '' e; do
    case $e in
      file:*) list_files+=("${e#file:}") ;;
      dir:*) list_dirs+=("${e#dir:}") ;;
      version:*) list_versions+=("${e#version:}") ;;
    esac
  done <"$list"
}

# Removes a version folder of ours, never what a link leads to.
remove_version() {
  local v=$1
  is_version "$v" || return 0
  [ -d "$root/$v" ] && [ ! -L "$root/$v" ] || return 0
  rm -rf "${root:?}/$v"
}

# Removes the folders the installer made, the deepest first, when empty.
remove_empty_dirs() {
  local d
  [ $# -gt 0 ] || return 0
  while IFS= read -r -d '' d; do
    rmdir "$d" 2>/dev/null || true
  done < <(printf '%s\0' "$@" | sort -zru)
}

# The program folder the install record names (InstallDir is
# <root>/<version>/bin), "-" for another copy's record, "" for none.
recorded_root() {
  local values="$record_key/values.json" dir
  [ -f "$values" ] || return 0
  dir=$(tr -d '\n' <"$values" | grep -o '"InstallDir": *{[^}]*}' | sed -n 's/.*"data": *"\(\([^"\\]\|\\.\)*\)".*/\1/p') || true
  [ -n "$dir" ] || return 0
  case $dir in *\\u*) printf '%s' - && return 0 ;; esac
  dir=$(printf '%s' "$dir" | sed -e 's/\\"/"/g' -e 's/\\\//\//g' -e 's/\\\\/\\/g')
  case $dir in */solvane-downloader/*/bin) printf '%s' "${dir%/*/bin}" ;; *) printf '%s' - ;; esac
}

installed_in() { [ -f "$1/installed-files" ] || [ -L "$1/current" ]; }

uninstall() {
  # The installed copy: where this uninstaller sits, else the folder the
  # install record names, else the default folder.
  local here="" candidate=""
  if [ "$(basename -- "$0")" = uninstall ]; then
    here=$(dirname -- "$0")
    case $here in /*) ;; *) here="$PWD/$here" ;; esac
  fi
  for candidate in "$here" "$(recorded_root)" "$root"; do
    [ -n "$candidate" ] && [ ! -L "$candidate" ] && installed_in "$candidate" && break
    candidate=""
  done
  if [ -z "$candidate" ]; then refuse_linked_root; fi
  [ -n "$candidate" ] || fail "Solvane Downloader isn't installed for $(id -un) (nothing in $root). Nothing was removed."
  root=$candidate
  data=$(dirname "$root")
  refuse_linked_root

  ask "Remove Solvane Downloader from $root? Your settings and downloads stay." || exit 1
  lock
  read_list "$root/installed-files"
  local f
  for f in "${list_files[@]}"; do
    case $f in "$data"/* | "$bindir"/*) ;; *) continue ;; esac
    if [ "${f#"$bindir"/}" != "$f" ]; then
      ours "$f" && rm -f "$f"
    elif [ -f "$f" ] || [ -L "$f" ]; then
      rm -f "$f"
    fi
  done
  for f in "${programs[@]}"; do ours "$bindir/$f" && rm -f "$bindir/$f"; done
  # The record, when it is this copy's, and the downloaded updates; settings,
  # key, queues and downloads stay.
  local recorded
  recorded=$(recorded_root)
  if [ -z "$recorded" ] || [ "$recorded" = "$root" ]; then
    rm -rf "$record_key"
    rmdir "$(dirname "$record_key")" "$registry/software" "$registry" 2>/dev/null || true
  fi
  rm -rf "$cache/SolvaneDownloader/updates"
  local v
  for v in "${list_versions[@]}" "$(installed_version)"; do remove_version "$v"; done
  rm -rf "$root"/.new-* "$root"/.old-*
  rm -f "$root/current" "$root/installed-files" "$root/uninstall" "$root/.lock"
  exec {lockfd}>&-
  lockfd=""
  refresh_caches
  # The menu folder's cache goes with the last entry in a folder we made.
  local apps="$data/applications"
  if [ -z "$(find "$apps" -maxdepth 1 -name '*.desktop' -print -quit 2>/dev/null)" ]; then
    for f in "${list_dirs[@]}"; do if [ "$f" = "$apps" ]; then rm -f "$apps/mimeinfo.cache"; fi; done
  fi
  remove_empty_dirs "${list_dirs[@]}"
  phase=finished
  if rmdir "$root" 2>/dev/null || [ ! -e "$root" ]; then
    say "Solvane Downloader is removed. Your settings and downloads are where they were."
  else
    say "Solvane Downloader is removed. $root stays: it holds files the installer didn't put there."
  fi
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
      # Quoted, with \ " ` $ escaped for the Exec rules, then every
      # backslash doubled for the string value that holds it.
      exec=$(printf '%s' "$exec" | sed -e 's/[\\"`$]/\\&/g' -e 's/\\/\\\\/g' -e 's/%/%%/g')
      exec="\"$exec\""
      ;;
  esac
  make_dir "$(dirname "$dst")" || return 1
  # Through the environment: awk -v would undo the backslashes.
  SOLVANE_EXEC=$exec awk '/^TryExec=/ { next } /^Exec=/ { print "Exec=" ENVIRON["SOLVANE_EXEC"]; next } { print }' \
    "$src" >"$dst.new.$$" || { rm -f "$dst.new.$$"; return 1; }
  mv -f "$dst.new.$$" "$dst"
}

# Copies one file of the program's share folder to the same place under $data.
install_shared_file() {
  local src=$1 rel=${1#"$target/share/"}
  make_dir "$(dirname "$data/$rel")" || return 1
  cp -f "$src" "$data/$rel.new.$$" || { rm -f "$data/$rel.new.$$"; return 1; }
  mv -f "$data/$rel.new.$$" "$data/$rel"
}

# What happens when the installer ends: before the switch a failure leaves
# things as they were and starts the copy that quit for the update again;
# after it the new version is the installed one and is started.
on_exit() {
  local status=$?
  trap - EXIT
  [ -z "$tmp" ] || rm -rf "$tmp"
  case $phase in
    start)
      [ -z "$fresh_root" ] || rm -rf "$fresh_root"
      if [ "$update" = 1 ] && [ -x "$root/current/bin/solvane" ]; then
        say "The update to $version failed; starting the installed version ($(installed_version)) again."
        without_own_fds setsid -f "$root/current/bin/solvane" </dev/null >/dev/null 2>&1 || true
      fi
      ;;
    switched)
      say "Solvane Downloader $version is installed, but the installer stopped before it finished (see above)."
      if [ "$update" = 1 ] && [ -x "$target/bin/solvane" ]; then
        without_own_fds setsid -f "$target/bin/solvane" </dev/null >/dev/null 2>&1 || true
      fi
      ;;
  esac
  exit "$status"
}

install_program() {
  local line
  line=$(payload_line)
  [ -n "$line" ] || fail "this copy of the installer holds no program; download the installer again."
  case $bindir in *$'\n'*) fail "the folder \"$bindir\" has a line break in its name; the installer can't work there. Nothing was changed." ;; esac
  refuse_linked_root
  ask "Install Solvane Downloader $version for $(id -un) in $root?" || exit 1

  # Until the switch, a failure leaves things as they were (a program
  # folder made for this run goes too).
  [ -d "$root" ] && fresh_root="" || fresh_root=$root
  lock
  refuse_linked_root

  local current
  current=$(installed_version)
  # An update replaces the per-user copy; a copy of the package manager
  # (or none) isn't one.
  if [ "$update" = 1 ] && [ -z "$current" ]; then
    fail "an update replaces the copy installed in $root, and there is none. A copy installed with the package manager is updated with it (sudo apt upgrade). Nothing was changed."
  fi
  if [ -n "$current" ] && older "$version" "$current"; then
    if [ "$update" = 1 ]; then
      fail "version $current is installed, newer than this update's $version; an update never installs an older version. Nothing was changed."
    elif [ "$allow_downgrade" = 0 ] && ! ask_no "Solvane Downloader $current is installed. Replace it with the older $version?"; then
      fail "version $current is installed, newer than this installer's $version. To install the older version on purpose, run the installer with --allow-downgrade. Nothing was changed."
    fi
  fi

  tmp="$root/.new-$version.$$"
  rm -rf "$tmp"
  mkdir -p "$tmp"
  tail -n +"$line" "$self" >"$tmp/payload.tar.gz"
  [ "$(sha256sum <"$tmp/payload.tar.gz" | cut -d' ' -f1)" = "$payload_sha256" ] ||
    fail "the installer is damaged (its contents don't match their checksum); download it again."
  mkdir "$tmp/program"
  # From standard input inside the folder: tar would unquote a -C argument.
  (cd "$tmp/program" && tar -xzf - --no-same-owner) <"$tmp/payload.tar.gz"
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
  local old=""
  target="$root/$version"
  if [ -e "$target" ] || [ -L "$target" ]; then
    old="$root/.old-$version.$$"
    mv -T "$target" "$old"
  fi
  mv -T "$tmp/program" "$target"
  fresh_root=""
  switch_link "$version" "$root/current"
  phase=switched
  [ "$update" = 0 ] || say "Switched to $version."

  # From here the new version is the installed one: what fails is a warning,
  # and the rest still runs.
  read_list "$root/installed-files"
  local previous_files=("${list_files[@]}") previous_versions=("${list_versions[@]}")
  created=("${list_dirs[@]}" "${created[@]}")
  if make_dir "$bindir"; then
    for p in "${programs[@]}"; do
      switch_link "$root/current/bin/$p" "$bindir/$p" || warn "couldn't make the command $bindir/$p."
    done
  else
    warn "couldn't create $bindir for the commands solvane and solvane-get."
  fi

  # Desktop integration, listed for --uninstall.
  local files=() src
  for p in "${programs[@]}"; do files+=("$bindir/$p"); done
  if write_desktop_entry "$target/share/applications/solvane.desktop" "$data/applications/solvane.desktop"; then
    files+=("$data/applications/solvane.desktop")
  else
    warn "couldn't write the menu entry $data/applications/solvane.desktop."
    # An older one may still be there, and is still ours.
    [ ! -e "$data/applications/solvane.desktop" ] || files+=("$data/applications/solvane.desktop")
  fi
  local failed_shared=0
  while IFS= read -r -d '' src; do
    install_shared_file "$src" || failed_shared=$((failed_shared + 1))
    [ ! -e "$data/${src#"$target/share/"}" ] || files+=("$data/${src#"$target/share/"}")
  done < <(find "$target/share/icons" "$target/share/metainfo" "$target/share/man" -type f -print0 2>/dev/null)
  [ "$failed_shared" -eq 0 ] || warn "couldn't copy $failed_shared of the icons, AppStream data and manual pages under $data."

  # Files the previous version installed and this one doesn't.
  local f keep
  for f in "${previous_files[@]}"; do
    keep=0
    for src in "${files[@]}"; do [ "$f" = "$src" ] && keep=1 && break; done
    [ "$keep" = 1 ] && continue
    case $f in "$data"/*) if [ -f "$f" ] && [ ! -L "$f" ]; then rm -f "$f" || warn "couldn't remove $f."; fi ;; esac
  done

  local entries=()
  for f in "${files[@]}"; do entries+=("file:$f"); done
  for f in "${created[@]}"; do entries+=("dir:$f"); done
  entries+=("version:$version")
  { printf '%s\0' "${entries[@]}" >"$root/installed-files.new" && mv -f "$root/installed-files.new" "$root/installed-files"; } ||
    { rm -f "$root/installed-files.new"; warn "couldn't write the file list $root/installed-files."; }
  { head -n $((line - 2)) "$self" >"$root/uninstall.new" && chmod 0755 "$root/uninstall.new" &&
    mv -f "$root/uninstall.new" "$root/uninstall"; } ||
    { rm -f "$root/uninstall.new"; warn "couldn't write the uninstaller $root/uninstall."; }

  # The versions this installer or an earlier one installed go; nothing else.
  local v
  for v in "${previous_versions[@]}" "${current:-}"; do
    [ "$v" = "$version" ] || remove_version "$v" || warn "couldn't remove the previous version's folder $root/$v."
  done
  rm -rf "$old" "$root"/.new-* "$root"/.old-* || warn "couldn't remove a leftover folder in $root."
  refresh_caches

  without_own_fds "$target/bin/solvane" --report-install </dev/null ||
    warn "the installed program couldn't record its installation."
  phase=finished

  if [ "$update" = 1 ]; then
    if [ ${#warnings[@]} -eq 0 ]; then
      say "Updated to $version; starting it."
    else
      say "Updated to $version with ${#warnings[@]} warning(s) (above); starting it."
    fi
    without_own_fds setsid -f "$target/bin/solvane" </dev/null >/dev/null 2>&1 ||
      say "Couldn't start $target/bin/solvane."
  else
    say "Solvane Downloader $version is installed: find it in the applications menu, or run solvane."
    [ ${#warnings[@]} -eq 0 ] || say "(With ${#warnings[@]} warning(s), above.)"
    case ":$PATH:" in *":$bindir:"*) ;; *) say "($bindir isn't on your PATH yet; it is after you log in again.)" ;; esac
    say "To remove it: $root/uninstall --uninstall"
  fi
}

if [ "$uninstall" = 1 ]; then uninstall; else install_program; fi
exit 0
