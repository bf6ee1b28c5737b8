#!/usr/bin/env bash
# Idle cost of zorl-cli.exe under wine: resident memory after 60 s and CPU time over the
# next 60 s, with no browser window (the page address goes to the stand-in browser, which
# ends at once).
#
# The client is the release build; its kernel is the stand-in kernel of the test build
# (build/mingw-debug/bin/fake_kernel.exe, made by scripts/test or scripts/run). When the
# build carries the import and connect commands, the client first imports
# tests/data/store/subscription-config.json, switches it to system-proxy mode and connects;
# otherwise it is measured idle and the script says so.
#
# Run by hand: bench/idle_cost.sh   (about two and a half minutes)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
work="$root/build/bench-idle"
prefix="$work/wineprefix"
settle=${ZORL_BENCH_SETTLE:-60}
window=${ZORL_BENCH_WINDOW:-60}

cmake --preset mingw-release >/dev/null
cmake --build --preset mingw-release --target zorl-cli >/dev/null
mkdir -p "$work/runtime"
cp -f build/mingw-release/bin/zorl-cli.exe "$work/"
kernel=build/mingw-debug/bin/fake_kernel.exe
browser=build/mingw-debug/bin/fake_browser.exe
for f in "$kernel" "$browser"; do
  [[ -f "$f" ]] || { echo "idle_cost: $f is missing: run scripts/run or scripts/test first" >&2; exit 1; }
done
cp -f "$kernel" "$work/runtime/sing-box.exe"
cp -f "$browser" "$work/"

export WINEPREFIX="$prefix" WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
if [[ ! -f "$prefix/system.reg" ]]; then
  wineboot --init >/dev/null 2>&1
  winecfg -v win10 >/dev/null 2>&1 || true
  wineserver -w
fi
pages="$work/pages.log"
: >"$pages"
export ZORL_CLI_BROWSER="Z:${work//\//\\}\\fake_browser.exe"
export ZORL_TEST_BROWSER_LOG="Z:${pages//\//\\}"

cleanup() {
  wine taskkill /im zorl-cli.exe >/dev/null 2>&1 || true
  sleep 3
  wineserver -k >/dev/null 2>&1 || true
}
trap cleanup EXIT

setsid xvfb-run -a wine "$work/zorl-cli.exe" >/dev/null 2>&1 &

url=
for _ in $(seq 1 300); do
  url=$(sed -n 's/.*\[--app=\([^]]*\)\].*/\1/p' "$pages" | head -1)
  [[ -n "$url" ]] && break
  sleep 0.1
done
[[ -n "$url" ]] || { echo "idle_cost: the client did not open its page" >&2; exit 1; }
base=${url%%/\?*}
jar="$work/cookies"
curl -s -c "$jar" -o /dev/null "$url"
invoke() {
  curl -s -b "$jar" -H "Origin: $base" -H 'Content-Type: application/json' -X POST \
    --data "$2" "$base/api/invoke/$1"
}

state="idle (not connected)"
config="Z:${root//\//\\}\\tests\\data\\store\\subscription-config.json"
imported=$(invoke profile_import_file "{\"path\":$(printf '%s' "$config" | python3 -c 'import json,sys; print(json.dumps(sys.stdin.read()))')}")
id=$(python3 -c 'import json,sys; r=json.loads(sys.argv[1]); print(r["ok"]["id"] if isinstance(r.get("ok"),dict) else "")' "$imported" 2>/dev/null || true)
if [[ -n "$id" ]]; then
  invoke profile_set_connect_mode "{\"id\":\"$id\",\"mode\":\"system_proxy\"}" >/dev/null
  connected=$(invoke connect "{\"id\":\"$id\"}")
  if python3 -c 'import json,sys; r=json.loads(sys.argv[1]); sys.exit(0 if r.get("ok",{}).get("state")=="connected" else 1)' "$connected" 2>/dev/null; then
    state="connected in system-proxy mode to the stand-in kernel"
  else
    state="idle (connect answered: $connected)"
  fi
else
  state="idle (import answered: $imported)"
fi

pid=$(pgrep -f '^[^ ]*bench-idle[/\\]zorl-cli\.exe' | head -1)
[[ -n "$pid" ]] || { echo "idle_cost: zorl-cli.exe is not running" >&2; exit 1; }
ticks=$(getconf CLK_TCK)
cpu() { awk '{print $14 + $15}' "/proc/$pid/stat"; }

sleep "$settle"
rss_kb=$(awk '/^VmRSS/ {print $2}' "/proc/$pid/status")
c0=$(cpu)
sleep "$window"
c1=$(cpu)
rss2_kb=$(awk '/^VmRSS/ {print $2}' "/proc/$pid/status")

echo "zorl-cli.exe under wine, $state"
echo "resident memory after ${settle} s: $((rss_kb / 1024)) MB (after $((settle + window)) s: $((rss2_kb / 1024)) MB)"
awk -v d="$((c1 - c0))" -v t="$ticks" -v w="$window" \
  'BEGIN { printf "CPU time over %d s: %.2f s (%.2f %%)\n", w, d / t, 100 * d / t / w }'
