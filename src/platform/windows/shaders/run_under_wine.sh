#!/bin/sh
# Runs a build-time Windows program (the shader compiler) under Wine in a prefix of its
# own, made under TMPDIR and removed afterwards with its wineserver stopped, so that a
# build leaves nothing behind and never shares a server with a test run. A new prefix
# costs a few seconds; the step runs only when the shader sources change.
set -eu
scratch=$(mktemp -d "${TMPDIR:-/tmp}/tarnwick-build-wine.XXXXXX")
mkdir "$scratch/prefix" "$scratch/tmp"
export WINEPREFIX="$scratch/prefix" TMPDIR="$scratch/tmp"
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d"
unset DISPLAY WAYLAND_DISPLAY
finish() {
  wineserver -k 2>/dev/null || true
  wineserver -w 2>/dev/null || true
  rm -rf "$scratch"
}
trap finish EXIT
# Wine reports its first-run set-up of the prefix on stderr; the program's own
# messages are what matters.
wine "$@" 2> "$scratch/stderr" || { status=$?; grep -v '^wine: ' "$scratch/stderr" >&2; exit "$status"; }
