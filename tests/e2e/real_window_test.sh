# Sourced by ui/app/tests/session_body.sh inside the private X session and bus
# (with lib.sh's helpers): the end-to-end test proper is real_window.py.
for tool in python3 xclip import; do
  command -v "$tool" >/dev/null 2>&1 || { echo "skip: $tool is not installed"; exit 77; }
done
for bin in "$MF_NODE" "$MF_PROBE"; do
  [ -e "$bin" ] || { echo "skip: $bin is not built"; exit 77; }
done
python3 "$MF_E2E_DIR/real_window.py"
