#!/usr/bin/env bash
#SBATCH --job-name=gleanwright-shard
#SBATCH --ntasks=1
#SBATCH --cpus-per-task=1
# One task of a sharded run: shard $SLURM_ARRAY_TASK_ID of GW_SHARDS of the input,
# into its own folder GW_RUNS/shard-K on storage every node shares. A task that
# is run again (a resubmission after a node failure) goes on from the journal
# of the run folder it made before, so finished domains are not crawled twice.
#
# Environment, set by scripts/slurm/submit (see there):
#   GW_CLI        the gleanwright-cli binary, as every node sees it
#   GW_INPUT      the input file      GW_SHARDS  the number of shards
#   GW_RUNS       the shared folder   GW_ARGS    further runner options (one string)
set -euo pipefail
k=${SLURM_ARRAY_TASK_ID:?run as an array task}
dir=$GW_RUNS/shard-$k
mkdir -p "$dir"
read -r -a extra <<<"${GW_ARGS:-}"

last=""
for f in "$dir"/run-*/journal.jsonl; do
  [ -f "$f" ] && last=$(dirname "$f")
done
if [ -n "$last" ]; then
  echo "shard $k: resuming $last on $(hostname)"
  exec "$GW_CLI" --quiet "${extra[@]}" --resume "$last"
fi
echo "shard $k of $GW_SHARDS on $(hostname)"
exec "$GW_CLI" --quiet "${extra[@]}" --shard "$k/$GW_SHARDS" --out "$dir" "$GW_INPUT"
