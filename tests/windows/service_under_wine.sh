#!/usr/bin/env bash
# The Windows service end to end under Wine: created and started through Wine's service
# control manager, serving the control API to Linux curl with a client certificate of the
# build's development CA, stopped through the manager, with the machine policy it sets.
# Runs in a Wine prefix of its own under a scratch directory, with a persistent
# wineserver for the service's life; both are gone afterwards.
#
# usage: service_under_wine.sh <tarnwick.exe> <dev CA directory> <issue-client-cert script>
set -euo pipefail
exe=$1 ca_dir=$2 issue=$3

work=$(mktemp -d "${TMPDIR:-/tmp}/tarnwick-service-wine.XXXXXX")
mkdir "$work/prefix" "$work/tmp" "$work/agent"
export WINEPREFIX="$work/prefix" TMPDIR="$work/tmp" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d"
unset DISPLAY WAYLAND_DISPLAY
cleanup() {
  # Kills what runs in this prefix only (the service among it), then waits for the server.
  wineserver -k 2>/dev/null || true
  wineserver -w 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM
log=$work/agent/tarnwick.log
fail() { echo "FAIL: $*" >&2; [[ -f $log ]] && cat "$log" >&2; exit 1; }

# sc prints its reports with CR LF.
sc() { wine sc "$@" 2>/dev/null | tr -d '\r'; }
state() { sc query tarnwick | sed -n 's/^ *STATE *: *\([0-9]*\).*/\1/p'; }
wait_state() {
  local want=$1
  for _ in $(seq 200); do
    [[ $(state) == "$want" ]] && return 0
    sleep 0.1
  done
  return 1
}
reg_value() { wine reg query "$1" /v "$2" 2>/dev/null | tr -d '\r' | awk -v name="$2" '$1 == name { print $3 }'; }

# The prefix is made first and to its end: its set-up restarts the service manager, and
# a service created meanwhile would be known to one of two managers only.
wine wineboot --init >/dev/null 2>&1
wineserver -w
wineserver -p
cp "$exe" "$work/agent/tarnwick.exe"
"$issue" --ca-dir "$ca_dir" 0a1b.tarnwick "$work/client.pem" "$work/client.key" >/dev/null

# Another bit of the policy is set already: the service must add bit 0 and keep it.
policy='HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\Policies\System'
wine reg add "$policy" /v SoftwareSASGeneration /t REG_DWORD /d 2 /f >/dev/null 2>&1

# Created as an installer would: own process, the executable without arguments.
sc create tarnwick binPath= "Z:${work//\//\\}\\agent\\tarnwick.exe" >/dev/null
sc start tarnwick >/dev/null || true
wait_state 4 || fail "the service did not report RUNNING (state $(state))"

api() { curl --silent --show-error --insecure --max-time 10 --cert "$work/client.pem" --key "$work/client.key" "$@"; }
status=$(api https://127.0.0.1:30000/status) || fail "/status with a client certificate"
product=$(wine reg query 'HKLM\SOFTWARE\Microsoft\Windows NT\CurrentVersion' /v ProductName 2>/dev/null | tr -d '\r' |
  sed -n 's/^ *ProductName *REG_SZ *//p')
[[ -n $product ]] || fail "Wine reports no ProductName"
[[ $status == '{"agent_version":"1.13.0","os_name":"'"$product"'","os_version":'*',"current_user":'*',"sessions":[]}' ]] ||
  fail "unexpected /status body: $status"
if curl --silent --insecure --max-time 10 --output /dev/null https://127.0.0.1:30000/status; then
  fail "a client without a certificate was served"
fi

# A start request is accepted over WebTransport; this build has no WebRTC server.
reply=$(api --write-out '\n%{http_code}' -H 'Content-Type: application/json' \
  --data '{"protocol":{"type":"webtransport"},"settings":{"overlay_address":"203.0.113.5","username":"ann"}}' \
  https://127.0.0.1:30000/start) || fail "/start"
[[ ${reply##*$'\n'} == 200 && $reply =~ \"token\":\"[A-Za-z0-9_-]{43}\",\"certificate_hash\":\"[0-9a-f]{64}\" ]] ||
  fail "unexpected /start reply: $reply"

sc stop tarnwick >/dev/null || fail "sc stop"
wait_state 1 || fail "the service did not report STOPPED (state $(state))"
exit_code=$(sc query tarnwick | sed -n 's/^ *WIN32_EXIT_CODE *: *\([0-9]*\).*/\1/p')
[[ $exit_code == 0 ]] || fail "the service stopped with exit code $exit_code"

# The process ends with the stopped report (give its teardown the few seconds it may take).
marker=$(basename "$work")
for _ in $(seq 100); do
  pgrep -f "$marker.agent.tarnwick\.exe" >/dev/null || break
  sleep 0.1
done
! pgrep -f "$marker.agent.tarnwick\.exe" >/dev/null || fail "the service process is still running"

for line in 'SAS generation: 2' 'Control server stopped' 'WebTransport server stopped' 'Service stopped'; do
  grep -q "\[INFO\] $line\$" "$log" || fail "no '$line' record"
done
! grep -q '\[ERROR\]' "$log" || fail "error records in the log"
[[ $(reg_value "$policy" SoftwareSASGeneration) == 0x3 ]] || fail "SoftwareSASGeneration is not 3"
[[ -s $work/agent/key.pem ]] || fail "no key.pem beside the executable"
echo "service under Wine passed"
