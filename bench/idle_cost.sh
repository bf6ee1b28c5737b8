#!/usr/bin/env bash
# Idle cost of zorl-cli.exe under wine: resident memory after 60 s and CPU time over the
# next 60 s, with no browser window (the page address goes to the stand-in browser, which
# ends at once). Two runs:
#
#   connected  the test build's zorl-cli-kernel-test.exe (zorl-cli with the stand-in kernel's
#              digest as its packaged kernel's; a debug build), connected in system-proxy
#              mode to the stand-in kernel with bench/idle_profile.json;
#   idle       the release build's zorl-cli.exe, not connected (a release build has no
#              packaged kernel to connect with here).
#
# Needs the test build (scripts/test or scripts/run made it). Run by hand:
#   bench/idle_cost.sh        (about five minutes; ZORL_BENCH_SETTLE / ZORL_BENCH_WINDOW in s)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
work="$root/build/bench-idle"
prefix="$work/wineprefix"
settle=${ZORL_BENCH_SETTLE:-60}
window=${ZORL_BENCH_WINDOW:-60}
debug="$root/build/mingw-debug/bin"

cmake --preset mingw-release >/dev/null
cmake --build --preset mingw-release --target zorl-cli >/dev/null
cmake --build --preset mingw-debug --target zorl-cli-kernel-test fake_kernel fake_browser \
  seed_profile >/dev/null
mkdir -p "$work/runtime"
cp -f build/mingw-release/bin/zorl-cli.exe "$debug/zorl-cli-kernel-test.exe" \
  "$debug/fake_browser.exe" "$debug/seed_profile.exe" "$work/"
cp -f "$debug/fake_kernel.exe" "$work/runtime/sing-box.exe"
[[ -f "$debug/zorl-cli-proxy-guard.exe" ]] && cp -f "$debug/zorl-cli-proxy-guard.exe" "$work/"

win() { local p=$1; echo "Z:${p//\//\\}"; }
export WINEPREFIX="$prefix" WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
if [[ ! -f "$prefix/system.reg" ]]; then
  wineboot --init >/dev/null 2>&1
  winecfg -v win10 >/dev/null 2>&1 || true
  wineserver -w
fi
pages="$work/pages.log"
export ZORL_CLI_BROWSER="$(win "$work/fake_browser.exe")"
export ZORL_TEST_BROWSER_LOG="$(win "$pages")"
data="$prefix/drive_c/users/${USER:-$(id -un)}/AppData/Roaming/com.zorl.cli"

stop_client() {
  wine taskkill /im "$1" >/dev/null 2>&1 || true
  for _ in $(seq 1 100); do
    pgrep -f "^[^ ]*bench-idle[/\\]$1" >/dev/null || break
    sleep 0.2
  done
}
cleanup() { wineserver -k >/dev/null 2>&1 || true; }
trap cleanup EXIT

# measure EXE CONNECT(yes|no)
measure() {
  local exe=$1 connect=$2 url= state
  : >"$pages"
  rm -rf "$data"
  if [[ $connect == yes ]]; then
    wine "$work/seed_profile.exe" "$(win "$data")" "$(win "$root/bench/idle_profile.json")"
  fi
  # A wine server started without the virtual display cannot make the client's windows.
  wineserver -k >/dev/null 2>&1 || true
  wineserver -w >/dev/null 2>&1 || true
  setsid xvfb-run -a wine "$work/$exe" >/dev/null 2>&1 &
  for _ in $(seq 1 300); do
    url=$(sed -n 's/.*\[--app=\([^]]*\)\].*/\1/p' "$pages" | head -1)
    [[ -n "$url" ]] && break
    sleep 0.1
  done
  [[ -n "$url" ]] || { echo "idle_cost: $exe did not open its page" >&2; return 1; }
  local base=${url%%/\?*} jar="$work/cookies"
  curl -s -c "$jar" -o /dev/null "$url"
  state="not connected"
  if [[ $connect == yes ]]; then
    local answer
    answer=$(curl -s -b "$jar" -H "Origin: $base" -H 'Content-Type: application/json' \
      -X POST --data '{"id":"bench"}' "$base/api/invoke/connect")
    if [[ $answer == *'"state":"connected"'* ]]; then
      state="connected in system-proxy mode to the stand-in kernel"
    else
      state="connect failed: $answer"
    fi
  fi
  local pid
  pid=$(pgrep -f "^[^ ]*bench-idle[/\\]$exe" | head -1)
  [[ -n "$pid" ]] || { echo "idle_cost: $exe is not running" >&2; return 1; }
  local ticks c0 c1 rss rss2
  ticks=$(getconf CLK_TCK)
  sleep "$settle"
  rss=$(awk '/^VmRSS/ {print $2}' "/proc/$pid/status")
  c0=$(awk '{print $14 + $15}' "/proc/$pid/stat")
  sleep "$window"
  c1=$(awk '{print $14 + $15}' "/proc/$pid/stat")
  rss2=$(awk '/^VmRSS/ {print $2}' "/proc/$pid/status")
  echo "$exe under wine, $state:"
  echo "  resident memory after ${settle} s: $((rss / 1024)) MB (after $((settle + window)) s: $((rss2 / 1024)) MB)"
  awk -v d="$((c1 - c0))" -v t="$ticks" -v w="$window" \
    'BEGIN { printf "  CPU time over %d s: %.2f s (%.2f %%)\n", w, d / t, 100 * d / t / w }'
  stop_client "$exe"
  wineserver -k >/dev/null 2>&1 || true
  wineserver -w >/dev/null 2>&1 || true
}

measure zorl-cli-kernel-test.exe yes
measure zorl-cli.exe no
