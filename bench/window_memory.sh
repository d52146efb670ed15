#!/usr/bin/env bash
# Memory of the desktop program at rest: starts `solvane` on a private X
# server (Xvfb) with a fresh home folder whose settings say the terms are
# accepted, waits until its window is up and it has been idle a while, then
# sums the proportional set size (PSS, /proc/<pid>/smaps_rollup) of the
# program and every process it started (WebKit's web and network processes).
# Prints the split per process and the total against the target. Not a test:
# it only prints figures.
#
#   bench/window_memory.sh [--settle SECONDS] [--runs N]
#   SOLVANE_BUILD_DIR=build/x   use another build folder (default build/dev,
#                               configured with the dev preset when missing)
#
# Needs Xvfb and xdotool.
set -euo pipefail
cd "$(dirname "$0")/.."

settle=5
runs=1
while [ $# -gt 0 ]; do
  case "$1" in
    --settle) settle=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    -h|--help) sed -n '2,14p' "$0"; exit 0 ;;
    *) echo "window_memory: unknown option $1" >&2; exit 2 ;;
  esac
done
target_mb=250

for tool in Xvfb xdotool; do
  command -v "$tool" >/dev/null || { echo "window_memory: $tool isn't installed" >&2; exit 1; }
done

build=${SOLVANE_BUILD_DIR:-build/dev}
if [ ! -f "$build/build.ninja" ] && [ "$build" = build/dev ]; then
  cmake --preset dev >/dev/null
fi
if ! cmake --build "$build" --target solvane >"$build/window_memory.build.log" 2>&1; then
  grep -vE '^\[[0-9]+/[0-9]+\] ' "$build/window_memory.build.log" | tail -40 >&2
  exit 1
fi
program=$(realpath "$build/src/shell/solvane")
terms=$(sed -n 's/.*kTermsVersion = "\(.*\)";/\1/p' "$build/generated/cloud/build_config.h")

work=$(mktemp -d "${TMPDIR:-/tmp}/solvane-memory-XXXXXX")
xvfb_pid=""
app_pid=""
stop_app() {
  if [ -n "$app_pid" ]; then
    # The program leads its own process group; its WebKit processes are in it.
    kill -TERM -- "-$app_pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 -- "-$app_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL -- "-$app_pid" 2>/dev/null || true
    wait "$app_pid" 2>/dev/null || true
    app_pid=""
  fi
}
cleanup() {
  stop_app
  if [ -n "$xvfb_pid" ]; then
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

exec 9>"$work/display"
Xvfb -displayfd 9 -screen 0 1400x1000x24 -nolisten tcp -noreset >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
exec 9>&-
for _ in $(seq 150); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || { echo "window_memory: Xvfb didn't start" >&2; exit 1; }
display=":$(tr -d '[:space:]' <"$work/display")"

# Every live descendant of $1, by walking the parent links in /proc.
descendants() {
  local -A parent
  local stat pid ppid line p
  for stat in /proc/[0-9]*/stat; do
    # "pid (comm) state ppid ...": strip up to the last ") ". Processes may
    # end while we look.
    { read -r line <"$stat"; } 2>/dev/null || continue
    pid=${line%% *}
    line=${line##*) }
    ppid=$(cut -d' ' -f2 <<<"$line")
    parent[$pid]=$ppid
  done
  local frontier=("$1") next found=()
  while [ ${#frontier[@]} -gt 0 ]; do
    next=()
    for pid in "${!parent[@]}"; do
      for p in "${frontier[@]}"; do
        if [ "${parent[$pid]}" = "$p" ]; then next+=("$pid"); found+=("$pid"); fi
      done
    done
    frontier=("${next[@]}")
  done
  echo "${found[@]}"
}

pss_kb() { awk '/^Pss:/ {print $2}' "/proc/$1/smaps_rollup" 2>/dev/null || echo 0; }

echo "solvane: $program"
echo "Settle time: ${settle}s after the window appears; target: total PSS ≤ ${target_mb} MB"
for run in $(seq "$runs"); do
  home="$work/run$run"
  mkdir -p "$home"/{home,config/SolvaneDownloader,cache,data,runtime}
  chmod 700 "$home/runtime"
  printf '{"termsAccepted":"%s"}\n' "$terms" >"$home/config/SolvaneDownloader/settings.json"
  env -u DBUS_SESSION_BUS_ADDRESS -u WAYLAND_DISPLAY \
    DISPLAY="$display" GDK_BACKEND=x11 NO_AT_BRIDGE=1 GSETTINGS_BACKEND=memory \
    HOME="$home/home" XDG_CONFIG_HOME="$home/config" XDG_CACHE_HOME="$home/cache" \
    XDG_DATA_HOME="$home/data" XDG_RUNTIME_DIR="$home/runtime" \
    setsid "$program" >"$home/program.log" 2>&1 </dev/null &
  app_pid=$!
  up=""
  for _ in $(seq 300); do
    if DISPLAY=$display xdotool search --onlyvisible --name '^Solvane Downloader$' >/dev/null 2>&1; then up=1; break; fi
    sleep 0.1
  done
  [ -n "$up" ] || { echo "window_memory: no window within 30 s" >&2; cat "$home/program.log" >&2; exit 1; }
  sleep "$settle"

  echo
  echo "Run $run"
  printf '  %-8s %-24s %10s\n' PID PROCESS "PSS (MB)"
  total=0
  for pid in "$app_pid" $(descendants "$app_pid"); do
    kb=$(pss_kb "$pid")
    [ -n "$kb" ] || kb=0
    total=$((total + kb))
    name=$(tr -d '\n' <"/proc/$pid/comm" 2>/dev/null || echo '?')
    printf '  %-8s %-24s %10.1f\n' "$pid" "$name" "$(awk -v k="$kb" 'BEGIN {print k / 1024}')"
  done
  total_mb=$(awk -v k="$total" 'BEGIN {printf "%.1f", k / 1024}')
  verdict=$(awk -v t="$total_mb" -v m="$target_mb" 'BEGIN {print (t <= m) ? "within" : "OVER"}')
  printf '  %-33s %10s   (target ≤ %d MB: %s)\n' "total" "$total_mb" "$target_mb" "$verdict"
  stop_app
done
