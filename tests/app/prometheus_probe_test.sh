#!/usr/bin/env bash
# A real Prometheus scrapes a probe fed by tessara-send; its HTTP API must show the stream up and
# a packet rate, the shipped alert rules must load, and every dashboard query must run.
#   prometheus_probe_test.sh PROBE SENDER DEPLOY_DIR
# Exit 77 (skipped) only when Prometheus is not installed.
set -euo pipefail
probe=$1 sender=$2 deploy=$3

if ! command -v prometheus >/dev/null || ! command -v promtool >/dev/null; then
  echo "SKIPPED: the prometheus package is not installed (tools/deps.sh installs it)"
  exit 77
fi
for tool in curl jq; do
  command -v $tool >/dev/null || { echo "missing $tool (tools/deps.sh installs it)"; exit 1; }
done

# A network namespace of our own when we may make one; otherwise everything stays on 127.0.0.1.
if [[ -z "${TESSARA_IN_NETNS:-}" && $(id -u) -eq 0 ]] && unshare -n true 2>/dev/null; then
  exec unshare -n env TESSARA_IN_NETNS=1 bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
fi

work=$(mktemp -d /tmp/tessara-prom-XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Four ports per process, as the other tests take theirs.
base=$((20000 + $$ % 10000 * 4))
sacn_port=$base metrics_port=$((base + 1)) prom_port=$((base + 2))

echo "== shipped configuration"
promtool check rules "$deploy/prometheus/tessara-alerts.yml"
promtool check config "$deploy/prometheus/prometheus.yml" >/dev/null
jq -e '.panels | length > 0' "$deploy/prometheus/tessara-dashboard.json" >/dev/null

cp "$deploy/prometheus/tessara-alerts.yml" "$work/"
cat >"$work/prometheus.yml" <<YAML
global:
  scrape_interval: 1s
  evaluation_interval: 1s
rule_files: [tessara-alerts.yml]
scrape_configs:
  - job_name: tessara
    static_configs:
      - targets: ["127.0.0.1:$metrics_port"]
        labels: {network: "test"}
YAML

"$probe" --iface 127.0.0.1 --port "$sacn_port" --universes 1-4 --metrics "127.0.0.1:$metrics_port" \
  >"$work/probe.out" 2>"$work/probe.err" &
pids+=($!)
"$sender" -u 1-2 -r 40 -d 120 --port "$sacn_port" --source-ip 127.0.0.2 -n "Desk A" -q \
  --pattern ramp &
pids+=($!)
prometheus --config.file="$work/prometheus.yml" --storage.tsdb.path="$work/data" \
  --web.listen-address="127.0.0.1:$prom_port" >"$work/prometheus.log" 2>&1 &
pids+=($!)

api="http://127.0.0.1:$prom_port/api/v1"
query() { curl -fsS --max-time 5 "$api/query" --data-urlencode "query=$1" 2>/dev/null || true; }

# Waits up to 90 s for a query to give a sample above a threshold.
wait_for() {
  local expr=$1 above=$2 deadline=$((SECONDS + 90)) result
  while ((SECONDS < deadline)); do
    result=$(query "$expr")
    if [[ -n "$result" ]] &&
      jq -e --argjson above "$above" '.data.result | map(.value[1] | tonumber) | any(. > $above)' \
        <<<"$result" >/dev/null; then
      echo "ok: $expr -> $(jq -c '[.data.result[] | .value[1]]' <<<"$result")"
      return 0
    fi
    sleep 1
  done
  echo "FAILED: $expr never went above $above; last answer: ${result:-none}"
  echo "--- probe stderr"; cat "$work/probe.err"
  echo "--- prometheus log"; tail -20 "$work/prometheus.log"
  return 1
}

echo "== Prometheus scrapes the probe"
wait_for 'up{job="tessara"}' 0
wait_for 'tessara_stream_up{universe="1",source_name="Desk A",source_ip="127.0.0.2"}' 0
wait_for 'rate(tessara_packets_total{universe="2",start_code="0x00"}[5s])' 20
wait_for 'tessara_universe_sources{universe="1"}' 0
wait_for 'tessara_build_info' 0

echo "== the alert rules are loaded and healthy"
rules=$(curl -fsS "$api/rules")
jq -e '[.data.groups[].rules[] | select(.health != "ok")] | length == 0' <<<"$rules" >/dev/null ||
  { echo "unhealthy rules: $rules"; exit 1; }

echo "== every dashboard query runs"
while IFS= read -r expr; do
  expr=${expr//\$network/.*}
  answer=$(curl -fsS "$api/query" --data-urlencode "query=$expr")
  jq -e '.status == "success"' <<<"$answer" >/dev/null || { echo "query failed: $expr: $answer"; exit 1; }
done < <(jq -r '.panels[].targets[].expr' "$deploy/prometheus/tessara-dashboard.json")
echo "all good"
