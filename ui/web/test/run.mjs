// Runs page test files under node's test runner; exits 77 (reported as skipped) when
// this machine has no chromium or the npm dev dependencies are not installed.
import { spawnSync } from "node:child_process";
import { canRun, CHROMIUM } from "./harness.mjs";

if (!canRun()) {
  console.log(`skipped: needs ${CHROMIUM} and node_modules/playwright-core (npm install in ui/web)`);
  process.exit(77);
}
const files = process.argv.slice(2);
// Ended before CTest's timeout (300 s), so a hung browser or page fails with its name.
const limitMs = 280000;
const r = spawnSync(process.execPath, ["--test", "--test-reporter=spec", ...files],
  { stdio: "inherit", timeout: limitMs, killSignal: "SIGKILL" });
if (r.error && r.error.code === "ETIMEDOUT") {
  console.log(`TIMEOUT: ${files.join(" ")} did not finish within ${limitMs / 1000}s (node --test and its browser)`);
}
process.exit(r.status === null ? 1 : r.status);
