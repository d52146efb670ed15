#!/usr/bin/env bash
# A signed update end to end, with the real programs and installers: version
# A installed per user; the fake maker's service offers version B (its .run,
# signed with the test key that A and B are built with); the installed A,
# driven through its page, downloads, verifies and starts the installer with
# "/S" "/UPDATE" and quits; the installer replaces A with B and starts B; B's
# first start reports the update, and the install record says B. Before that,
# a truncated .run under the same offer is refused and nothing runs.
#   update_test.sh FAKE_SERVICE_PROGRAM
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
source "$here/lib.sh"
require_packages
fake_service=$1
# The builds keep using the user's compiler cache, whatever HOME the sandbox sets.
CCACHE_DIR=$(ccache -k cache_dir 2>/dev/null) || true
[ -z "$CCACHE_DIR" ] || export CCACHE_DIR
new_sandbox
# The programs reach the fake through the test seam, not through a proxy.
unset https_proxy http_proxy all_proxy no_proxy HTTPS_PROXY HTTP_PROXY ALL_PROXY NO_PROXY
for tool in Xvfb WebKitWebDriver curl openssl; do
  command -v "$tool" >/dev/null || fail "$tool is missing (bash scripts/install-deps installs it)"
done

a=7.0.0 b=7.1.0
# Test values, the same in the builds and the fake.
service_key=5ca1ab1e5ca1ab1e5ca1ab1e5ca1ab1e5ca1ab1e5ca1ab1e
relay_token=7e57707e57707e57707e57707e57707e57707e57707e5770
signing_key="$here/update-test-key.pem"
build_config=(-DSOLVANE_SERVICE_URL=https://service.test "-DSOLVANE_SERVICE_KEY=$service_key"
  -DSOLVANE_RELAY_URL=https://relay.test/relay "-DSOLVANE_RELAY_TOKEN=$relay_token"
  "-DSOLVANE_UPDATE_PUBKEY=$(bash "$repo/packaging/sign-update" --public-key "$signing_key")")

# A and B: the release build with the test configuration (the compiler cache
# serves all but the few files that hold the version and the configuration).
pkgs="$sandbox/packages"
for v in $a $b; do
  dir="$repo/build/package-test-${v//./-}"
  echo "building $v in $dir"
  bash "$repo/packaging/build-release" "$dir" "-DSOLVANE_VERSION=$v" "${build_config[@]}" >"$sandbox/build-$v.log" 2>&1 ||
    { tail -40 "$sandbox/build-$v.log"; fail "building $v"; }
  bash "$repo/packaging/make-packages" "$dir" "$pkgs" run >/dev/null || fail "packing $v"
done
run_a="$pkgs/solvane-downloader-$a-x86_64.run" run_b="$pkgs/solvane-downloader-$b-x86_64.run"

# The fake service, serving B (or a damaged B) under a signed offer of B.
name_b=$(basename "$run_b")
offer=$(bash "$repo/packaging/sign-update" --key "$signing_key" --url "https://service.test/files/$name_b" \
  --notes "Test update." "$run_b") || fail "signing B"
echo "{\"update\":$offer,\"announcements\":[]}" >"$sandbox/check.json"
fake_pid=""
start_fake() { # start_fake FILE_TO_SERVE_AS_B
  "$fake_service" --service-key "$service_key" --relay-token "$relay_token" --check "$sandbox/check.json" \
    --file "$name_b" "$1" --requests "$sandbox/requests.jsonl" >"$sandbox/fake.out" 2>&1 &
  fake_pid=$!
  local i
  for i in $(seq 100); do grep -q '^SOLVANE_CA_FILE=' "$sandbox/fake.out" && break; sleep 0.1; done
  export "$(grep '^SOLVANE_CONNECT_TO=' "$sandbox/fake.out")" "$(grep '^SOLVANE_CA_FILE=' "$sandbox/fake.out")"
}
stop_fake() {
  kill -TERM "$fake_pid" 2>/dev/null
  wait "$fake_pid" 2>/dev/null
}

# A display of our own.
Xvfb -displayfd 3 -screen 0 1280x900x24 -nolisten tcp -noreset 3>"$sandbox/display" 2>/dev/null &
for i in $(seq 100); do [ -s "$sandbox/display" ] && break; sleep 0.1; done
export DISPLAY=":$(head -1 "$sandbox/display")" GDK_BACKEND=x11 NO_AT_BRIDGE=1 GSETTINGS_BACKEND=memory
# WebKitWebDriver, started after the fake so the program it starts reaches it.
driver="" driver_pid=""
start_driver() {
  local try i port
  driver=""
  for try in 1 2 3 4 5; do
    port=$((20000 + RANDOM % 40000))
    WebKitWebDriver --port="$port" --host=127.0.0.1 >>"$sandbox/driver.log" 2>&1 &
    driver_pid=$!
    for i in $(seq 50); do
      curl -sf "http://127.0.0.1:$port/status" >/dev/null && { driver="http://127.0.0.1:$port"; return 0; }
      kill -0 "$driver_pid" 2>/dev/null || break
      sleep 0.1
    done
    kill "$driver_pid" 2>/dev/null
  done
  fail "WebKitWebDriver didn't start: $(tail -5 "$sandbox/driver.log")"
}
stop_driver() {
  kill -TERM "$driver_pid" 2>/dev/null
  wait "$driver_pid" 2>/dev/null
}

session=""
open_window() { # the installed copy, through its launcher
  local answer
  answer=$(curl -s -X POST "$driver/session" -d "{\"capabilities\":{\"alwaysMatch\":{\"webkitgtk:browserOptions\":{\"binary\":\"$bindir/solvane\",\"args\":[\"--automation\"]}}}}")
  session=$(sed -n 's/.*"sessionId" *: *"\([^"]*\)".*/\1/p' <<<"$answer")
  [ -n "$session" ] || fail "no WebDriver session: $answer"
  until_page "document.readyState === 'complete' && typeof api === 'object'" 600 || fail "the page didn't load"
}
# Runs a script (no double quotes or backslashes) that calls done(value); prints the answer.
page() { curl -s -X POST "$driver/session/$session/execute/async" -d "{\"script\":\"const done = arguments[0]; $1\",\"args\":[]}"; }
until_page() { # until_page EXPRESSION TENTHS
  local i
  for i in $(seq "$2"); do
    page "done(Boolean($1));" | grep -q '"value" *: *true' && return 0
    sleep 0.1
  done
  return 1
}
install_update() { page "api.CheckForUpdates().then(() => api.InstallUpdate()).then(() => done('started'), (e) => done('error: ' + e));"; }
# Conditions read afresh at every try.
gone() { [ -z "$(running "$root/$1")" ]; }
runs() { [ -n "$(running "$root/$1")" ]; }
recorded() { [ "$(record_value Version)" = "$1" ]; }

# --- A installed, with the service answering its install report.
head -c $(($(stat -c %s "$run_b") - 4096)) "$run_b" >"$sandbox/truncated.run"
start_fake "$sandbox/truncated.run"
out=$(bash "$run_a" --silent 2>&1) || fail "installing $a: $out"
check "A installed, the record says $a" test "$(record_value Version)" = "$a"
check "A's install report reached the service" test "$(record_value PingSent)" = 1

# --- A truncated B under B's offer: refused, nothing runs, A stays.
start_driver
open_window
answer=$(install_update)
check "InstallUpdate starts on the installed copy" grep -q '"started"' <<<"$answer"
state_is() { page "api.GetUpdate().then((u) => done(u.state + ': ' + u.error));" | grep -q "\"$1"; }
wait_until 300 state_is "failed: The update didn't pass its security check, so it wasn't installed."
check "  the page says it didn't pass its security check" state_is "failed: The update didn't pass its security check"
check "  A keeps running" runs $a
check "  nothing was installed" test ! -e "$root/$b" -a "$(record_value Version)" = "$a"
curl -s -X DELETE "$driver/session/$session" >/dev/null
wait_until 200 gone $a || fail "A didn't close"
stop_driver
stop_fake

# --- The real B: A installs it and quits; the installer starts B.
start_fake "$run_b"
start_driver
open_window
answer=$(install_update)
check "InstallUpdate starts again" grep -q '"started"' <<<"$answer"
check "A quits for the installer" wait_until 600 gone $a
check "B runs, started by the installer" wait_until 900 runs $b
check "the record says $b" wait_until 300 recorded $b
check "  from B's folder" test "$(record_value InstallDir)" = "$root/$b/bin"
# Holding the installer's lock (or its file) would make B's own update wait forever.
fds_of_b() { for pid in $(running "$root/$b"); do find "/proc/$pid/fd" -mindepth 1 -printf '%l\n' 2>/dev/null; done; }
check "  B holds no descriptor to the installer's lock or file" \
  bash -c '! grep -E "/\.lock$|\.run( \(deleted\))?$" <<<"$1"' _ "$(fds_of_b)"
check "A's folder is gone" test ! -e "$root/$a"
check "the launchers lead to B" test "$(readlink -f "$bindir/solvane")" = "$root/$b/bin/solvane"
settings="$config/SolvaneDownloader/settings.json"
b_settled() { grep -q "\"lastVersion\": *\"$b\"" "$settings" && ! grep -q "\"pendingUpdate\": *\"[0-9]" "$settings"; }
check "B's first start settles the update in the settings" wait_until 300 b_settled
check "  and removes the downloaded installer" wait_until 100 test ! -e "$cache/SolvaneDownloader/updates"
# B's usage events leave its queue once the service took them.
queued() { grep -q '"update_installed"' "$config/SolvaneDownloader/events.json" 2>/dev/null; }
not_queued() { ! queued; }
wait_until 300 not_queued || true
for pid in $(running "$root/$b"); do kill -TERM "$pid"; done
wait_until 100 gone $b
stop_fake
ingest=$(grep '"route":"ingest"' "$sandbox/requests.jsonl")
check "A reported update_started" grep -q '"type":"update_started"' <<<"$ingest"
check "B reported update_installed to the service" grep -q '"type":"update_installed"' <<<"$ingest"
check "the installer logged the update" grep -q "Updated to $b" "$HOME/.local/state/solvane-downloader/installer.log"
finish
