# Sourced by ui/app/tests/session_body.sh inside the private X session and bus.
python3 "$MF_BENCH_DIR/idle_window.py" "$MF_PROGRAM" "$MF_ENTRY" "${MF_BENCH_SECONDS:-20}" "${MF_BENCH_RUNS:-3}"
