# Sourced by scripts/test and scripts/run-fuzzers: runs commands at most POOL_JOBS
# at a time. As each ends, in the order they were started, the caller's
# `pool_report NAME STATUS` is called; pool_failed becomes 1 once any has failed.
pool_pids=() pool_names=() pool_failed=0

pool_wait_one() {
  local pid=${pool_pids[0]} name=${pool_names[0]} status=0
  pool_pids=("${pool_pids[@]:1}") pool_names=("${pool_names[@]:1}")
  wait "$pid" || status=$?
  ((status == 0)) || pool_failed=1
  pool_report "$name" "$status"
}

# pool_run NAME LOG COMMAND...: starts COMMAND with its output in LOG, first
# waiting for the oldest one when POOL_JOBS are running.
pool_run() {
  local name=$1 log=$2
  shift 2
  "$@" >"$log" 2>&1 &
  pool_pids+=($!) pool_names+=("$name")
  if ((${#pool_pids[@]} >= POOL_JOBS)); then pool_wait_one; fi
}

pool_drain() {
  while ((${#pool_pids[@]})); do pool_wait_one; done
}
