#!/usr/bin/env bash
# Installs the repaired wheel into a fresh venv (nothing else from the project) and checks that
# it works there and carries its own native libraries: the extensions must resolve libcrypto
# from the wheel's .libs folder and link no shared simdjson at all.
# Usage: tests/wheel_smoke.sh WHEEL [PYTHON]
set -euo pipefail
wheel=$(realpath "$1")
python=${2:-python3}
here=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$python" -m venv "$work/env"
"$work/env/bin/python" -m pip install --quiet "$wheel"

# Run from outside the source tree, so that nothing imports from it.
cd "$work"
site=$("$work/env/bin/python" -c 'import sysconfig; print(sysconfig.get_paths()["platlib"])')
status=0
for module in "$site"/_core*.so "$site"/trade_anonymity/_screen*.so; do
  links=$(ldd "$module")
  echo "== ldd $(basename "$module")"
  echo "$links"
  if grep -q 'simdjson' <<<"$links"; then
    echo "FAIL: $(basename "$module") links a shared simdjson" >&2; status=1
  fi
  crypto=$(awk '/libcrypto/ {print $3}' <<<"$links")
  if [ -n "$crypto" ] && [[ "$crypto" != "$site"/*.libs/* ]]; then
    echo "FAIL: $(basename "$module") resolves libcrypto outside the wheel: $crypto" >&2; status=1
  fi
done
[ "$status" -eq 0 ] || exit "$status"

"$work/env/bin/python" - "$here/examples" <<'PY'
import json, sys
from pathlib import Path

import _core
import trade_anonymity
from trade_anonymity import PopulationIndex, Screener

examples = Path(sys.argv[1])
population = [json.loads(line) for line in (examples / "population.jsonl").open() if line.strip()]
trade = json.loads(next(line for line in (examples / "trades.jsonl").open() if line.strip()))
direct = _core.RiskEngineCore().assess_risk(trade, population)
screened = Screener(PopulationIndex(population)).assess(trade)
for name in ("can_send_to_llm", "k_anonymity_score", "blocking_reasons", "overall_risk_level"):
    assert direct[name] == screened[name], (name, direct[name], screened[name])
print("assessed one trade: can_send_to_llm =", direct["can_send_to_llm"], "from", trade_anonymity.__file__)
PY

set +e
"$work/env/bin/trade-anonymity" assess "$here/examples/trades.jsonl" \
  --population "$here/examples/population.jsonl" --output "$work/out.jsonl"
code=$?
set -e
if [ "$code" -gt 1 ]; then
  echo "FAIL: trade-anonymity assess exited $code" >&2; exit 1
fi
echo "wheel smoke test passed ($(basename "$wheel"))"
