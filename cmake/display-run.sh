#!/bin/sh
# display-run.sh PREFIX RUNNER PROGRAM [ARGS...]
# Runs a Windows test program that needs real top-level windows: under a virtual display
# (xvfb-run), through the wine runner RUNNER, in the wine prefix PREFIX of its own. That
# prefix's server is stopped before the display goes away: a wine server that outlives
# its display cannot make windows any more, so it must not be the one the other tests use.
set -u
if [ "${1-}" != "--inside" ]; then
  exec xvfb-run -a "$0" --inside "$@"
fi
shift
# A window manager, as every desktop has: without one, wine waits two seconds for it each
# time a window goes away.
wm=
if command -v matchbox-window-manager >/dev/null 2>&1; then
  matchbox-window-manager -use_titlebar no >/dev/null 2>&1 &
  wm=$!
fi
prefix=$1
runner=$2
shift 2
ZORL_WINEPREFIX="$prefix" "$runner" "$@"
rc=$?
WINEPREFIX="$prefix" wineserver -k >/dev/null 2>&1
WINEPREFIX="$prefix" wineserver -w >/dev/null 2>&1
[ -n "$wm" ] && kill "$wm" 2>/dev/null
exit $rc
