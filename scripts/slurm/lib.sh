# Shared by scripts/slurm/submit and resubmit. Sourced, not run.

# submit_jobs RUNS ARRAY_SPEC: the array over ARRAY_SPEC and a merge after it.
# Prints "array job ID: ..." and "merge job ID: ..." lines; the ids also go to
# RUNS/array.jobid and RUNS/merge.jobid.
submit_jobs() {
  local runs=$1 spec=$2 here
  here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
  # shellcheck source=/dev/null
  source "$runs/submission.env"
  local -a extra limits=()
  read -r -a extra <<<"${GW_SBATCH_ARGS:-}"
  # Options on the command line win over the #SBATCH lines of the script.
  [ -z "${GW_TIME:-}" ] || limits+=(--time="$GW_TIME")
  [ -z "${GW_MEM:-}" ] || limits+=(--mem="$GW_MEM")
  [ -z "${GW_MAX_PARALLEL:-}" ] || spec+="%$GW_MAX_PARALLEL"
  # The jobs read the rest from RUNS/submission.env, which keeps each runner
  # option whole, whatever it holds.
  export GW_RUNS=$runs
  local array merge tasks
  array=$(sbatch --parsable "${extra[@]}" "${limits[@]}" --array="$spec" --export=ALL \
    --output="$runs/shard-%A_%a.log" "$here/enrich.sbatch")
  array=${array%%;*}
  merge=$(sbatch --parsable "${extra[@]}" --dependency="afterok:$array" --kill-on-invalid-dep=yes \
    --export=ALL --output="$runs/merge-%j.log" "$here/merge.sbatch")
  merge=${merge%%;*}
  echo "$array" > "$runs/array.jobid"
  echo "$merge" > "$runs/merge.jobid"
  tasks=${spec%\%*}
  echo "array job $array: shard tasks $tasks of $GW_SHARDS${GW_MAX_PARALLEL:+, at most $GW_MAX_PARALLEL at once}; logs $runs/shard-${array}_K.log"
  echo "merge job $merge: after every task succeeded, into $GW_OUT; log $runs/merge-$merge.log"
}

# incomplete_shards RUNS N: the comma-separated shards without a completed journal.
incomplete_shards() {
  local runs=$1 n=$2 k out="" f done
  for ((k = 0; k < n; k++)); do
    done=0
    for f in "$runs/shard-$k"/run-*/journal.jsonl; do
      [ -f "$f" ] && tail -n 1 "$f" | grep -q '"complete":true' && done=1
    done
    [ "$done" = 1 ] || out+="${out:+,}$k"
  done
  echo "$out"
}
