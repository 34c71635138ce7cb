#!/usr/bin/env bash
# Checks the probe's reading of every capture in tests/data against an independent decoder,
# Wireshark's tshark: per stream (CID, universe) the packets, the priorities, the packets per
# START code, the sequence numbers (in order, gaps and packets lost between them), the preview
# flag and the stream-terminated packets must agree.
#   tshark_probe_test.sh PROBE DATA_DIR
# Exit 77 (skipped) when tshark is not installed, except in CI (CI=true), where that fails.
set -euo pipefail
probe=$1 data=$2

if ! command -v tshark >/dev/null; then
  if [[ "${CI:-}" == true ]]; then
    echo "FAILED: tshark is not installed (tools/deps.sh installs it)"
    exit 1
  fi
  echo "SKIPPED: tshark is not installed (tools/deps.sh installs it)"
  exit 77
fi
command -v jq >/dev/null || { echo "missing jq (tools/deps.sh installs it)"; exit 1; }

work=$(mktemp -d /tmp/tessara-tshark-XXXXXX)
trap 'rm -rf "$work"' EXIT
# tshark keeps its profile here, not in the home folder.
export HOME=$work

# One line per packet of tshark's own decode: the sequence classes follow from consecutive
# sequence numbers of a stream, as a receiver counts them (a step of 1 is in order, a step of 2
# to 127 a gap that lost step - 1 packets, anything else a duplicate, a reordering or a restart).
# shellcheck disable=SC2016
tshark_streams='
  [split("\n")[] | select(length > 0) | split("\t")
   | select(.[1] != "" and .[2] != "")
   | {cid: .[0], universe: (.[1] | tonumber), priority: (.[2] | tonumber),
      sequence: (.[3] | tonumber), terminated: (.[4] == "1" or .[4] == "True"),
      preview: (.[5] == "1" or .[5] == "True"), start_code: (.[6] | tonumber)}]
  | group_by([.cid, .universe])
  | map({cid: .[0].cid, universe: .[0].universe, packets: length,
         priorities: (map(.priority) | unique),
         start_codes: (group_by(.start_code)
                       | map({key: (.[0].start_code | tostring), value: length}) | from_entries),
         preview: .[-1].preview,
         terminated_packets: (map(select(.terminated)) | length),
         sequence: ([range(1; length) as $i | ((.[$i].sequence - .[$i - 1].sequence + 256) % 256)]
                    | {in_order: (map(select(. == 1)) | length),
                       gaps: (map(select(. >= 2 and . < 128)) | length),
                       lost: (map(select(. >= 2 and . < 128) | . - 1) | add // 0),
                       other: (map(select(. == 0 or . >= 128)) | length)})})
  | sort_by([.universe, .cid])'

# The same figures from the probe's summary.
# shellcheck disable=SC2016
probe_streams='
  .streams
  | map({cid, universe, packets: .packets_total, priorities: [.priority],
         start_codes: (.packets_total_by_start_code | to_entries
                       | map({key: (.key | ltrimstr("0x") | ascii_downcase
                                    | explode | map(if . >= 97 then . - 87 else . - 48 end)
                                    | reduce .[] as $d (0; . * 16 + $d) | tostring),
                              value}) | from_entries),
         preview, terminated_packets: .terminated_packets_total,
         sequence: {in_order: .sequence_totals.in_order, gaps: .sequence_totals.gaps,
                    lost: .sequence_totals.lost,
                    other: (.sequence_totals.duplicates + .sequence_totals.out_of_order
                            + .sequence_totals.restarts)}})
  | sort_by([.universe, .cid])'

failed=0
checked=0
for capture in "$data"/*.pcap "$data"/*.pcapng; do
  [[ -e "$capture" ]] || continue
  name=$(basename "$capture")
  tshark -r "$capture" --enable-heuristic acn -o acn.dmx_enable:TRUE -T fields -E separator=/t \
    -e acn.cid -e acn.dmx.universe -e acn.dmx.priority -e acn.dmx.seq_number \
    -e acn.dmx.option_s -e acn.dmx.option_p -e acn.dmx.start_code2 \
    >"$work/$name.tsv" 2>"$work/$name.tshark.err" ||
    { echo "FAILED: tshark could not read $name"; cat "$work/$name.tshark.err"; exit 1; }
  jq -R -s "$tshark_streams" <"$work/$name.tsv" >"$work/$name.tshark.json"
  if ! "$probe" --read "$capture" --summary >"$work/$name.summary.json" 2>"$work/$name.probe.err"
  then
    echo "FAILED: the probe could not read $name"; cat "$work/$name.probe.err"; failed=1
    continue
  fi
  jq "$probe_streams" "$work/$name.summary.json" >"$work/$name.probe.json"
  streams=$(jq length "$work/$name.tshark.json")
  if [[ "$streams" -eq 0 ]]; then
    echo "FAILED: tshark found no sACN data packet in $name"; failed=1
    continue
  fi
  if jq -e --slurpfile other "$work/$name.probe.json" '. == $other[0]' \
    "$work/$name.tshark.json" >/dev/null; then
    echo "ok: $name: $streams stream(s), $(jq '[.[].packets] | add' "$work/$name.tshark.json") packets agree"
  else
    echo "FAILED: $name: tshark and the probe differ"
    diff <(jq -S . "$work/$name.tshark.json") <(jq -S . "$work/$name.probe.json") || true
    failed=1
  fi
  checked=$((checked + 1))
done
if [[ $checked -eq 0 && $failed -eq 0 ]]; then
  echo "FAILED: no capture in $data"
  exit 1
fi
exit $failed
