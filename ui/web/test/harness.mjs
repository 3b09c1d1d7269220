// Shared set-up of the page tests: one Debian chromium per test file, one fresh browser
// context per test with the fake bridge injected before the page's own script.
import { readFileSync, existsSync, mkdirSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import assert from "node:assert/strict";

const here = dirname(fileURLToPath(import.meta.url));
export const WEB_DIR = resolve(here, "..");
export const ARTIFACTS = resolve(WEB_DIR, "../../test-artifacts");
export const CHROMIUM = process.env.MF_CHROMIUM || "/usr/bin/chromium";
const PAGE_URL = pathToFileURL(join(WEB_DIR, "index.html")).href;
const FAKE_SRC = readFileSync(join(here, "fake-bridge.js"), "utf8");

let chromium = null;
try {
  ({ chromium } = await import("playwright-core"));
} catch {
  chromium = null;
}

// True when this machine can run the page tests; run.mjs turns false into a skip.
export function canRun() {
  return chromium !== null && existsSync(CHROMIUM);
}

export async function launchBrowser() {
  return chromium.launch({
    executablePath: CHROMIUM,
    args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync"],
    timeout: 30000,
  });
}

// Opens the page with a fake program configured by `cfg` (see fake-bridge.js). Options:
// colorScheme, reducedMotion, clock (install a fake clock before the page loads).
export async function openPage(browser, cfg = {}, opts = {}) {
  const context = await browser.newContext({
    viewport: { width: 480, height: 660 },
    colorScheme: opts.colorScheme || "light",
    reducedMotion: opts.reducedMotion || "no-preference",
  });
  // Generous bounds: these waits are for things that do happen, and with the whole test
  // set running beside several browsers a page can take seconds to load.
  context.setDefaultTimeout(20000);
  context.setDefaultNavigationTimeout(30000);
  const page = await context.newPage();
  page.pageErrors = [];
  page.on("pageerror", (e) => page.pageErrors.push(e));
  if (opts.clock) {
    // Paused: time moves only through page.clock.runFor, so timings are exact. The clock
    // runs in real time between install and pause, so the pause point lies well ahead of
    // the start: a loaded machine may take seconds between the two calls.
    const paused = Date.parse("2026-03-01T10:00:01Z");
    await page.clock.install({ time: paused - 120000 });
    await page.clock.pauseAt(paused);
  }
  await page.addInitScript({ content: `${FAKE_SRC}\ninstallFakeBridge(${JSON.stringify(cfg)});` });
  await page.goto(PAGE_URL);
  if (!opts.noWait) await waitForCall(page, "clip_history");
  return page;
}

export async function closePage(page) {
  const errors = page.pageErrors.map((e) => String(e));
  await page.context().close();
  assert.deepEqual(errors, [], "the page threw");
}

export function waitForCall(page, name, count = 1) {
  return page.waitForFunction(([n, c]) => window.__fake && window.__fake.callsOf(n).length >= c, [name, count]);
}

export function calls(page, name) {
  return page.evaluate((n) => window.__fake.callsOf(n).map((c) => c.args), name);
}

export function emit(page, event, payload) {
  return page.evaluate(([e, p]) => window.__fake.emit(e, p), [event, payload]);
}

export function node(page, ev) {
  return emit(page, "node-event", ev);
}

export function logRows(page) {
  return page.$$eval("#log .row", (rows) => rows.map((r) => ({ text: r.textContent, cls: r.className.replace(/^row\s*/, "") })));
}

export async function lastLog(page) {
  const rows = await logRows(page);
  return rows[rows.length - 1];
}

// Waits until the last log row reads `text`, then checks its class.
export async function expectLastLog(page, text, cls = "") {
  try {
    await page.waitForFunction((t) => {
      const rows = document.querySelectorAll("#log .row");
      return rows.length > 0 && rows[rows.length - 1].textContent === t;
    }, text, { timeout: 10000 });
  } catch {
    assert.fail(`last log row is ${JSON.stringify(await lastLog(page))}, expected ${JSON.stringify(text)}`);
  }
  assert.deepEqual(await lastLog(page), { text, cls });
}

export function text(page, selector) {
  return page.textContent(selector);
}

export function isHidden(page, selector) {
  return page.$eval(selector, (el) => el.classList.contains("hidden") || getComputedStyle(el).display === "none");
}

// The device rows as [id, status, badge text] in display order.
export function peerRows(page) {
  return page.$$eval("#peers .peer", (rows) => rows.map((r) => [
    r.dataset.deviceId,
    [...r.classList].find((c) => c !== "peer" && c !== "flash"),
    (r.querySelector(".badge") || { textContent: "" }).textContent,
  ]));
}

export function peerRow(page, id) {
  return page.locator("#peers .peer").filter({ has: page.getByText(id, { exact: true }) });
}

// Lets pending promise callbacks in the page run.
export function settle(page) {
  return page.evaluate(() => new Promise((r) => queueMicrotask(() => queueMicrotask(r))));
}

export function artifactsDir() {
  mkdirSync(ARTIFACTS, { recursive: true });
  return ARTIFACTS;
}
