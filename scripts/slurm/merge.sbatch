#!/usr/bin/env bash
#SBATCH --job-name=gleanwright-merge
#SBATCH --ntasks=1
# Merges the shards' run folders (the newest one with a journal in each
# GW_RUNS/shard-K) into the one run folder GW_OUT, in the order of GW_INPUT.
set -euo pipefail
# shellcheck source=/dev/null
source "${GW_RUNS:?set by scripts/slurm/submit}/submission.env"
folders=()
for ((k = 0; k < GW_SHARDS; k++)); do
  last=""
  for f in "$GW_RUNS/shard-$k"/run-*/journal.jsonl; do
    [ -f "$f" ] && last=$(dirname "$f")
  done
  # A shard without one is passed as its folder, so that merge names it missing.
  folders+=("${last:-$GW_RUNS/shard-$k}")
done
exec "$GW_CLI" merge --out "$GW_OUT" --input "$GW_INPUT" "${folders[@]}"
