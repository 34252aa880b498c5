#!/usr/bin/env bash
# Runs a Windows program under Wine on an X display of its own: Wine's Direct3D and DXGI
# draw through OpenGL on the X server (llvmpipe here) and give a headless prefix no
# device. Xvfb takes a free display number and is started before the wineserver, which
# otherwise keeps a display-less desktop; the prefix is made under a scratch directory.
# Xvfb, the wineserver and the directory are gone afterwards.
#
# usage: under_xvfb.sh <program.exe> [arguments...]
set -euo pipefail
work=$(mktemp -d "${TMPDIR:-/tmp}/tarnwick-wine-x.XXXXXX")
mkdir "$work/prefix" "$work/tmp"
xvfb=
cleanup() {
  WINEPREFIX="$work/prefix" wineserver -k 2>/dev/null || true
  WINEPREFIX="$work/prefix" wineserver -w 2>/dev/null || true
  if [[ -n $xvfb ]]; then
    kill "$xvfb" 2>/dev/null || true
    wait "$xvfb" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
xvfb=$!
for _ in $(seq 100); do
  [[ -s $work/display ]] && break
  kill -0 "$xvfb" 2>/dev/null || { cat "$work/xvfb.log" >&2; exit 1; }
  sleep 0.1
done
[[ -s $work/display ]] || { echo "Xvfb gave no display" >&2; exit 1; }
export DISPLAY=":$(head -n1 "$work/display")"
unset WAYLAND_DISPLAY
export WINEPREFIX="$work/prefix" TMPDIR="$work/tmp" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d"
wine wineboot --init >/dev/null 2>&1
wine "$@"
