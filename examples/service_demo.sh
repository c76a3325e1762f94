#!/usr/bin/env bash
# The screening service on the examples: started, asked about a blocked trade, a sendable one
# and a prompt naming a security, then stopped. Usage: service_demo.sh PROGRAM WORKDIR [PORT]
set -euo pipefail
program=$1 work=$2 port=${3:-8089}
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$work"
umask 077
token="demo-$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')"
printf '%s\n' "$token" > "$work/tokens"

"$program" serve --population "$here/population.jsonl" --port "$port" \
  --token-file "$work/tokens" --audit-log "$work/audit.jsonl" -q &
server=$!
trap 'kill "$server" 2>/dev/null; wait "$server" 2>/dev/null || true' EXIT
for _ in $(seq 300); do
  curl -sf "http://127.0.0.1:$port/readyz" >/dev/null && break
  kill -0 "$server" 2>/dev/null || { echo "the service did not start" >&2; exit 1; }
  sleep 0.1
done

ask() {  # PATH BODY
  curl -s -H "Authorization: Bearer $token" -H 'content-type: application/json' \
    --data-binary "$2" "http://127.0.0.1:$port$1"
  echo
}
trade() { sed -n "${1}p" "$here/trades.jsonl"; }

echo "== readiness"; curl -s "http://127.0.0.1:$port/readyz"; echo
echo "== a trade the engine blocks (trades.jsonl line 1)"; ask /v1/assess "$(trade 1)"
echo "== a trade that may be sent (trades.jsonl line 7)"; ask /v1/assess "$(trade 7)"
prompt=$(printf '{"texts": ["Should we add to US0378331005?"]}')
echo "== the gateway's guardrail call, for a prompt naming an ISIN"
ask /beta/litellm_basic_guardrail_api "$prompt"
echo "== the audit log ($work/audit.jsonl)"; cat "$work/audit.jsonl"
