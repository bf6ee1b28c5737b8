#!/usr/bin/env bash
# Idle cost of zorl-cli.exe under wine, side by side with a trivial tray program: resident
# and private memory after a settling time, CPU time over a window after it, and where the
# memory is (bench/memmap.exe lists the committed regions by holder, bench/mem_breakdown.py
# looks their pages up in /proc/PID/pagemap).
#
#   idle       the release build's zorl-cli.exe, not connected, after one page load (headless
#              Chromium loads the page the client hands to its browser and stays on it; with
#              no Chromium, curl fetches the page and its assets), measured in the same wine
#              prefix and at the same time as bench/tray_idle.exe (a hidden window and a tray
#              icon, nothing else);
#   connected  (with the argument "connected") the test build's zorl-cli-kernel-test.exe
#              (zorl-cli with the stand-in kernel's digest as its packaged kernel's; a debug
#              build), connected in system-proxy mode to the stand-in kernel with
#              bench/idle_profile.json.
#
# Resident: VmRSS of the wine process. Private: its anonymous pages (Anonymous in
# /proc/PID/smaps_rollup): the heaps, thread stacks, images that wine had to copy in, wine's
# own allocations; what is not backed by a file and not shared.
#
# Needs the test build's configuration (the stand-in browser is a test fixture). Run by hand:
#   bench/idle_cost.sh [connected]   (about two minutes a run; ZORL_BENCH_SETTLE /
#                                     ZORL_BENCH_WINDOW in s, 30 and 30 by default;
#                                     ZORL_BENCH_CLIENT: another zorl-cli.exe to measure,
#                                     an earlier build for instance)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
work="$root/build/bench-idle"
prefix="$work/wineprefix"
settle=${ZORL_BENCH_SETTLE:-30}
window=${ZORL_BENCH_WINDOW:-30}
debug="$root/build/mingw-debug/bin"
release="$root/build/mingw-release/bin"
connected=no
[[ ${1:-} == connected ]] && connected=yes

cmake --preset mingw-release >/dev/null
cmake --build --preset mingw-release -j6 --target zorl-cli tray_idle memmap >/dev/null
mkdir -p "$work/runtime"
cp -f "${ZORL_BENCH_CLIENT:-$release/zorl-cli.exe}" "$work/zorl-cli.exe"
cp -f "$release/tray_idle.exe" "$release/memmap.exe" "$work/"
if [[ $connected == yes ]]; then
  cmake --build --preset mingw-debug -j6 --target zorl-cli-kernel-test fake_kernel \
    fake_browser seed_profile >/dev/null
  cp -f "$debug/zorl-cli-kernel-test.exe" "$debug/seed_profile.exe" "$work/"
  cp -f "$debug/fake_kernel.exe" "$work/runtime/sing-box.exe"
  [[ -f "$debug/zorl-cli-proxy-guard.exe" ]] && cp -f "$debug/zorl-cli-proxy-guard.exe" "$work/"
else
  cmake --build --preset mingw-debug -j6 --target fake_browser >/dev/null
fi
cp -f "$debug/fake_browser.exe" "$work/"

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

browser_pid=
stop_browser() {
  if [[ -n $browser_pid ]]; then
    kill -- "-$browser_pid" 2>/dev/null || true
    wait "$browser_pid" 2>/dev/null || true
  fi
  browser_pid=
  rm -rf "$work/chromium" 2>/dev/null || true
}
stop_program() {
  wine taskkill /im "$1" >/dev/null 2>&1 || true
  for _ in $(seq 1 100); do
    pgrep -f "^[^ ]*bench-idle[/\\]$1" >/dev/null || break
    sleep 0.2
  done
}
cleanup() { stop_browser || true; wineserver -k >/dev/null 2>&1 || true; }
trap cleanup EXIT

# page_load URL: one load of the page, as the client's window would make it.
page_load() {
  local url=$1 base=${1%%/\?*} jar="$work/cookies"
  if command -v chromium >/dev/null; then
    setsid chromium --headless=new --no-sandbox --disable-gpu --user-data-dir="$work/chromium" \
      --no-first-run "$url" >/dev/null 2>&1 &
    browser_pid=$!
    return
  fi
  curl -s -L -c "$jar" -b "$jar" -o "$work/index.html" "$url"
  local asset
  for asset in $(grep -o '\(src\|href\)="/[^"]*"' "$work/index.html" | sed 's/.*="\(.*\)"/\1/'); do
    curl -s -b "$jar" -o /dev/null "$base$asset"
  done
}

pid_of() { pgrep -f "^[^ ]*bench-idle[/\\]$1" | head -1; }

# report NAME PID STATE C0 C1: the figures of one program, measured after the window.
report() {
  local name=$1 pid=$2 state=$3 c0=$4 c1=$5 ticks rss anon
  ticks=$(getconf CLK_TCK)
  rss=$(awk '/^Rss:/ {print $2}' "/proc/$pid/smaps_rollup")
  anon=$(awk '/^Anonymous:/ {print $2}' "/proc/$pid/smaps_rollup")
  echo "$name under wine, $state:"
  awk -v r="$rss" -v a="$anon" -v s="$((settle + window))" \
    'BEGIN { printf "  after %d s: resident %.1f MB, private %.1f MB\n", s, r / 1024, a / 1024 }'
  awk -v d="$((c1 - c0))" -v t="$ticks" -v w="$window" \
    'BEGIN { printf "  CPU time over %d s: %.2f s (%.2f %%)\n", w, d / t, 100 * d / t / w }'
  if wine "$work/memmap.exe" "$name" >"$work/memmap-$name.txt" 2>/dev/null; then
    python3 "$root/bench/mem_breakdown.py" "$pid" "$work/memmap-$name.txt"
  fi
}

cpu_of() { awk '{print $14 + $15}' "/proc/$1/stat"; }

# A wine server started without the virtual display cannot make the programs' windows.
fresh_server() {
  wineserver -k >/dev/null 2>&1 || true
  wineserver -w >/dev/null 2>&1 || true
}

wait_for_page() {
  local url=
  for _ in $(seq 1 300); do
    url=$(sed -n 's/.*\[--app=\([^]]*\)\].*/\1/p' "$pages" | head -1)
    [[ -n "$url" ]] && break
    sleep 0.1
  done
  [[ -n "$url" ]] || { echo "idle_cost: the client did not open its page" >&2; return 1; }
  echo "$url"
}

# The idle client and the yardstick, side by side in one prefix and one display.
measure_idle() {
  : >"$pages"
  rm -rf "$data"
  fresh_server
  setsid xvfb-run -a sh -c "wine '$work/tray_idle.exe' & exec wine '$work/zorl-cli.exe'" \
    >/dev/null 2>&1 &
  local url
  url=$(wait_for_page)
  page_load "$url"
  local cli tray
  for _ in $(seq 1 50); do
    cli=$(pid_of zorl-cli.exe) tray=$(pid_of tray_idle.exe)
    [[ -n $cli && -n $tray ]] && break
    sleep 0.1
  done
  [[ -n $cli && -n $tray ]] || { echo "idle_cost: a program is not running" >&2; return 1; }
  sleep "$settle"
  local cc0 tc0 cc1 tc1
  cc0=$(cpu_of "$cli") tc0=$(cpu_of "$tray")
  sleep "$window"
  cc1=$(cpu_of "$cli") tc1=$(cpu_of "$tray")
  report zorl-cli.exe "$cli" "not connected, after one page load" "$cc0" "$cc1"
  report tray_idle.exe "$tray" "a hidden window and a tray icon" "$tc0" "$tc1"
  stop_browser
  stop_program zorl-cli.exe
  stop_program tray_idle.exe
  fresh_server
}

measure_connected() {
  local exe=zorl-cli-kernel-test.exe
  : >"$pages"
  rm -rf "$data"
  wine "$work/seed_profile.exe" "$(win "$data")" "$(win "$root/bench/idle_profile.json")"
  fresh_server
  setsid xvfb-run -a wine "$work/$exe" >/dev/null 2>&1 &
  local url base jar="$work/cookies" answer state
  url=$(wait_for_page)
  base=${url%%/\?*}
  curl -s -c "$jar" -o /dev/null "$url"
  answer=$(curl -s -b "$jar" -H "Origin: $base" -H 'Content-Type: application/json' \
    -X POST --data '{"id":"bench"}' "$base/api/invoke/connect")
  if [[ $answer == *'"state":"connected"'* ]]; then
    state="connected in system-proxy mode to the stand-in kernel"
  else
    state="connect failed: $answer"
  fi
  local pid c0 c1
  pid=$(pid_of "$exe")
  [[ -n "$pid" ]] || { echo "idle_cost: $exe is not running" >&2; return 1; }
  sleep "$settle"
  c0=$(cpu_of "$pid")
  sleep "$window"
  c1=$(cpu_of "$pid")
  report "$exe" "$pid" "$state" "$c0" "$c1"
  stop_program "$exe"
  fresh_server
}

measure_idle
[[ $connected == yes ]] && measure_connected
exit 0
