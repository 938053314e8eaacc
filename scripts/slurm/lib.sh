# Shared by scripts/slurm/submit and resubmit. Sourced, not run.

# submit_jobs RUNS ARRAY_SPEC: the array over ARRAY_SPEC and a merge after it.
submit_jobs() {
  local runs=$1 spec=$2 here
  here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
  # shellcheck source=/dev/null
  source "$runs/submission.env"
  local -a extra
  read -r -a extra <<<"${GW_SBATCH_ARGS:-}"
  # The jobs take these from the environment (--export=ALL), which keeps values
  # with commas or spaces whole.
  export GW_CLI GW_INPUT GW_SHARDS GW_RUNS GW_OUT GW_ARGS
  local array merge
  array=$(sbatch --parsable "${extra[@]}" --array="$spec" --export=ALL --open-mode=append \
    --output="$runs/shard-%a.log" "$here/enrich.sbatch")
  array=${array%%;*}
  merge=$(sbatch --parsable "${extra[@]}" --dependency="afterok:$array" --kill-on-invalid-dep=yes \
    --export=ALL --output="$runs/merge.log" "$here/merge.sbatch")
  merge=${merge%%;*}
  echo "$array" > "$runs/array.jobid"
  echo "$merge" > "$runs/merge.jobid"
  echo "$array $merge"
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
