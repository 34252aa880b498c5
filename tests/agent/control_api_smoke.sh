#!/usr/bin/env bash
# The built agent end to end, as a management system meets it: curl with a client
# certificate from the build's development CA against the control API on its fixed port.
#
# usage: control_api_smoke.sh <agent executable> <dev CA directory> <issue-client-cert script>
set -euo pipefail
agent=$1 ca_dir=$2 issue=$3

work=$(mktemp -d)
pid=
cleanup() {
  [[ -n $pid ]] && kill -KILL "$pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
# An interrupted or timed-out run cleans up as well.
trap 'exit 1' INT TERM
fail() { echo "FAIL: $*" >&2; [[ -f $work/agent/tarnwick.log ]] && cat "$work/agent/tarnwick.log" >&2; exit 1; }

mkdir "$work/agent"
cp "$agent" "$work/agent/tarnwick"
"$issue" --ca-dir "$ca_dir" 0a1b.tarnwick "$work/client.pem" "$work/client.key" >/dev/null

(cd / && exec "$work/agent/tarnwick") &
pid=$!

api() { curl --silent --show-error --insecure --max-time 10 --cert "$work/client.pem" --key "$work/client.key" "$@"; }

# Bounded wait for the listener.
for _ in $(seq 100); do
  api --output /dev/null https://127.0.0.1:30000/status 2>/dev/null && break
  kill -0 "$pid" 2>/dev/null || fail "agent exited early"
  sleep 0.1
done

status=$(api https://127.0.0.1:30000/status) || fail "/status with a client certificate"
[[ $status == '{"agent_version":"1.13.0","os_name":'*',"os_version":'*',"current_user":'*',"sessions":[]}' ]] ||
  fail "unexpected /status body: $status"

csr=$(api https://127.0.0.1:30000/csr) || fail "/csr"
[[ $csr == '{"public_key":"-----BEGIN PUBLIC KEY-----'* ]] || fail "unexpected /csr body: $csr"

reply=$(api --write-out '\n%{http_code}' -H 'Content-Type: application/json' \
  --data '{"protocol":{"type":"webtransport"},"settings":{"overlay_address":"203.0.113.5","username":"ann"}}' \
  https://127.0.0.1:30000/start) || fail "/start"
[[ ${reply##*$'\n'} == 200 ]] || fail "/start answered: $reply"
[[ $reply =~ \"type\":\"webtransport\",\"address\":\"203.0.113.5\",\"port\":30000,\"token\":\"[A-Za-z0-9_-]{43}\",\"certificate_hash\":\"[0-9a-f]{64}\" ]] ||
  fail "unexpected /start reply: $reply"
code=$(api --output /dev/null --write-out '%{http_code}' -H 'Content-Type: application/json' \
  --data '{"protocol":{"type":"webrtc","sdp":"v=0"},"settings":{"overlay_address":"203.0.113.5","username":"ann"}}' \
  https://127.0.0.1:30000/start) || fail "/start webrtc"
[[ $code == 400 ]] || fail "/start for a protocol no server speaks answered $code, expected 400"

# Without a client certificate the handshake itself fails: no HTTP status at all.
if curl --silent --insecure --max-time 10 --output /dev/null https://127.0.0.1:30000/status; then
  fail "a client without a certificate was served"
fi

kill -TERM "$pid"
wait "$pid" && rc=0 || rc=$?
pid=
[[ $rc == 0 ]] || fail "agent exit status $rc after SIGTERM"
grep -q '\[INFO\] Control server stopped$' "$work/agent/tarnwick.log" || fail "no 'Control server stopped' record"
grep -q '\[INFO\] WebTransport server stopped$' "$work/agent/tarnwick.log" || fail "no 'WebTransport server stopped' record"
[[ -f $work/agent/key.pem && $(stat -c %a "$work/agent/key.pem") == 600 ]] || fail "key.pem missing or not owner-only"
echo "control API smoke test passed"
