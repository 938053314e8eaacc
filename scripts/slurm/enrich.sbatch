#!/usr/bin/env bash
#SBATCH --job-name=gleanwright-shard
#SBATCH --ntasks=1
#SBATCH --cpus-per-task=1
# The limits a shard gets unless submit's --time and --mem (or sbatch's own options)
# say otherwise; the README says how to size them.
#SBATCH --time=12:00:00
#SBATCH --mem=768M
# One task of a sharded run: shard $SLURM_ARRAY_TASK_ID of GW_SHARDS of the input,
# into its own folder GW_RUNS/shard-K on storage every node shares. A task that
# is run again (a resubmission after a node failure) goes on from the journal
# of the run folder it made before, so finished domains are not crawled twice.
# The runner's progress lines (one every five seconds) go to the task's log.
#
# Environment, set by scripts/slurm/submit: GW_RUNS, the shared folder whose
# submission.env holds the rest (see there).
set -euo pipefail
k=${SLURM_ARRAY_TASK_ID:?run as an array task}
# shellcheck source=/dev/null
source "${GW_RUNS:?set by scripts/slurm/submit}/submission.env"
dir=$GW_RUNS/shard-$k
mkdir -p "$dir"

last=""
for f in "$dir"/run-*/journal.jsonl; do
  [ -f "$f" ] && last=$(dirname "$f")
done
if [ -n "$last" ]; then
  echo "shard $k: resuming $last on $(hostname)"
  exec "$GW_CLI" "${GW_ARGS[@]}" --resume "$last"
fi
echo "shard $k of $GW_SHARDS on $(hostname)"
exec "$GW_CLI" "${GW_ARGS[@]}" --shard "$k/$GW_SHARDS" --out "$dir" "$GW_INPUT"
