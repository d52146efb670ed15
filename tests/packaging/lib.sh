# Helpers of the packaging tests (sourced): a sandbox HOME, checks that name
# what failed, and the end of every process the test started.

# Runs only in the package stage of scripts/test, which builds the packages first.
require_packages() {
  if [ -z "${SOLVANE_PACKAGE_DIR:-}" ]; then
    echo "skipped: the packaging tests run after bash scripts/package, with SOLVANE_PACKAGE_DIR=build/package" \
      "(SOLVANE_TEST_ONLY=package bash scripts/test does both)"
    exit 77
  fi
  run_file=$(ls "$SOLVANE_PACKAGE_DIR"/solvane-downloader-*-x86_64.run 2>/dev/null | head -1)
  deb_file=$(ls "$SOLVANE_PACKAGE_DIR"/solvane-downloader_*.deb 2>/dev/null | head -1)
  [ -n "$run_file" ] && [ -n "$deb_file" ] || fail "no packages in $SOLVANE_PACKAGE_DIR"
}

failures=0
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
check() { # check DESCRIPTION COMMAND...
  local what=$1
  shift
  local out
  if out=$("$@" 2>&1); then
    echo "ok: $what"
  else
    echo "FAIL: $what${out:+: $out}" >&2
    failures=$((failures + 1))
  fi
}
finish() {
  [ "$failures" -eq 0 ] || { echo "$failures check(s) failed" >&2; exit 1; }
  echo "all checks passed"
}

# A fresh sandbox: its own HOME (the XDG folders at their defaults below it),
# runtime folder and marker, and no way out to the network or the desktop.
new_sandbox() {
  sandbox=$(mktemp -d "${TMPDIR:-/tmp}/solvane-pkg.XXXXXX")
  mkdir -p "$sandbox/home" "$sandbox/run"
  chmod 0700 "$sandbox/run"
  marker="solvane-packaging-test-$$-$RANDOM"
  export HOME="$sandbox/home" XDG_RUNTIME_DIR="$sandbox/run" SOLVANE_PACKAGING_MARK="$marker"
  unset XDG_DATA_HOME XDG_CONFIG_HOME XDG_CACHE_HOME XDG_STATE_HOME SOLVANE_REGISTRY_USER_ROOT \
    SOLVANE_REGISTRY_MACHINE_ROOT DBUS_SESSION_BUS_ADDRESS WAYLAND_DISPLAY DISPLAY
  # A configured build must not reach a real service from a test.
  export https_proxy=http://127.0.0.1:9 http_proxy=http://127.0.0.1:9 all_proxy=http://127.0.0.1:9 no_proxy=
  export HTTPS_PROXY=$https_proxy HTTP_PROXY=$http_proxy ALL_PROXY=$all_proxy NO_PROXY=
  export SOLVANE_REGISTRY_MACHINE_ROOT="$sandbox/registry-machine"
  data="$HOME/.local/share" config="$HOME/.config" cache="$HOME/.cache"
  root="$data/solvane-downloader" bindir="$HOME/.local/bin"
  record="$config/SolvaneDownloader/registry/software/solvane tech/solvane downloader/values.json"
  trap end_sandbox EXIT
}

# Ends every process started with this sandbox's marker (the test's own
# children and whatever they started, detached or not), unmounts what the test
# mounted (sandbox_mounts), then removes it.
sandbox_mounts=()
end_sandbox() {
  local pass p
  for pass in 1 2 3 4 5 6 7 8 9 10; do
    local pids=()
    for p in /proc/[0-9]*; do
      [ "${p#/proc/}" = "$$" ] && continue
      grep -qz "^SOLVANE_PACKAGING_MARK=$marker\$" "$p/environ" 2>/dev/null && pids+=("${p#/proc/}")
    done
    [ ${#pids[@]} -eq 0 ] && break
    if [ "$pass" -lt 5 ]; then kill -TERM "${pids[@]}" 2>/dev/null || true; else kill -KILL "${pids[@]}" 2>/dev/null || true; fi
    sleep 0.5
  done
  local i
  for ((i = ${#sandbox_mounts[@]} - 1; i >= 0; i--)); do umount -l "${sandbox_mounts[i]}" 2>/dev/null || true; done
  [ -n "${KEEP_SANDBOX:-}" ] || rm -rf "$sandbox"
}

# A value of the install record ("" when absent).
record_value() {
  [ -f "$record" ] || return 0
  local value
  value=$(tr -d '\n' <"$record" | grep -o "\"$1\": *{[^}]*}") || return 0
  sed -n -e 's/.*"data": *"\(\([^"\\]\|\\.\)*\)".*/\1/p' -e 's/.*"data": *\([0-9][0-9]*\).*/\1/p' <<<"$value" |
    sed -e 's/\\"/"/g' -e 's/\\\\/\\/g'
}

# Points the test at another HOME (the XDG folders at their defaults below it).
use_home() {
  export HOME=$1
  data="$HOME/.local/share" config="$HOME/.config" cache="$HOME/.cache"
  root="$data/solvane-downloader" bindir="$HOME/.local/bin"
  record="$config/SolvaneDownloader/registry/software/solvane tech/solvane downloader/values.json"
}

# Makes an installer of VERSION in OUT_DIR with packaging/make-run around a
# stand-in program (fake_solvane.c) and the real desktop files: quick, in any
# version, for the installer's own behaviour. Prints the file's path.
make_fake_run() { # make_fake_run VERSION OUT_DIR
  local version=$1 out=$2 repo stage
  repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
  stage=$(mktemp -d "${TMPDIR:-/tmp}/solvane-stage.XXXXXX")
  mkdir -p "$stage/usr/bin" "$stage/usr/share/applications" "$stage/usr/share/metainfo" \
    "$stage/usr/share/man/man1" "$stage/usr/share/icons/hicolor/scalable/apps" "$out"
  gcc -O1 -DVERSION="\"$version\"" -o "$stage/usr/bin/solvane" "$repo/tests/packaging/fake_solvane.c" || return 1
  cp "$stage/usr/bin/solvane" "$stage/usr/bin/solvane-get"
  cp "$repo/data/solvane.desktop" "$stage/usr/share/applications/"
  cp "$repo/data/tech.solvane.Downloader.metainfo.xml" "$stage/usr/share/metainfo/"
  cp -r "$repo/data/icons/hicolor/." "$stage/usr/share/icons/hicolor/"
  cp "$repo/frontend/logo/logo.svg" "$stage/usr/share/icons/hicolor/scalable/apps/solvane.svg"
  gzip -9n <"$repo/data/man/solvane.1" >"$stage/usr/share/man/man1/solvane.1.gz"
  bash "$repo/packaging/make-run" "$stage" "$out" "$version"
  local status=$?
  rm -rf "$stage"
  return $status
}

# Pids of the desktop program run from a version folder (DIR/bin/solvane).
running() {
  find /proc/[0-9]* -maxdepth 1 -name exe -printf '%h\t%l\n' 2>/dev/null |
    SOLVANE_EXE="$1/bin/solvane" awk -F'\t' '$2 == ENVIRON["SOLVANE_EXE"] { sub("^/proc/", "", $1); print $1 }'
}
wait_until() { # wait_until TENTHS COMMAND...
  local n=$1 i
  shift
  for ((i = 0; i < n; i++)); do "$@" && return 0; sleep 0.1; done
  return 1
}
