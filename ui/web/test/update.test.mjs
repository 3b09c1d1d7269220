// The update check: its schedule, the banner, the pre-flight that can stop an install,
// and the download-install-relaunch path.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser, openPage, closePage, calls, text, isHidden, expectLastLog, logRows, waitForCall } from "./harness.mjs";

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser.close(); });

const NOTES = "Faster file transfers over slow Wi-Fi, a clearer pairing sheet, and fixes for the history picker. " +
  "This line runs past the cut of one hundred and twenty characters.";
const checks = async (page) => (await calls(page, "updater.check")).length;

test("the first check runs 4 s after start and shows the banner with the notes cut to 120 characters", async () => {
  const page = await openPage(browser, { update: { version: "0.3.0", body: NOTES } }, { clock: true });
  await page.clock.runFor(3900);
  assert.equal(await checks(page), 0);
  await page.clock.runFor(200);
  assert.equal(await checks(page), 1);
  await page.waitForSelector("#update-box:not(.hidden)");
  assert.equal(await text(page, "#update-title"), "Update 0.3.0 available");
  assert.equal(await text(page, "#update-note"), NOTES.slice(0, 120));
  assert.equal(await text(page, "#update-btn"), "Install & restart");
  await expectLastLog(page, "update 0.3.0 available", "good");
  await closePage(page);
});

test("no update, a failed check and a build without updater all stay silent", async () => {
  for (const cfg of [{ update: null }, { checkError: "error sending request: offline" }, { noUpdater: true }]) {
    const page = await openPage(browser, cfg, { clock: true });
    await page.clock.runFor(5000);
    assert.equal(await isHidden(page, "#update-box"), true, JSON.stringify(cfg));
    assert.deepEqual(await logRows(page), []);
    await closePage(page);
  }
});

test("Install & restart runs the pre-flight, then downloads, installs and relaunches", async () => {
  const page = await openPage(browser, { update: { version: "0.3.0" } }, { clock: true });
  await page.clock.runFor(4000);
  await page.waitForSelector("#update-box:not(.hidden)");
  assert.equal(await text(page, "#update-note"), "", "no notes: an empty note");
  await page.click("#update-btn");
  await waitForCall(page, "process.relaunch");
  assert.deepEqual(await calls(page, "update_preflight"), [{}]);
  assert.deepEqual(await calls(page, "update.downloadAndInstall"), [{ version: "0.3.0" }]);
  const lines = (await logRows(page)).map((r) => [r.text, r.cls]);
  assert.deepEqual(lines.slice(-1), [["downloading update…", "io"]]);
  await closePage(page);
});

test("a failed pre-flight puts its text in the banner and installs nothing", async () => {
  const refusal = "Morrowfeld is running from a read-only location, so it can't replace itself when updating. " +
    "Drag Morrowfeld into your Applications folder, eject the installer, then open it from Applications and update again.";
  const page = await openPage(browser, { update: { version: "0.3.0", body: "notes" }, preflightError: refusal }, { clock: true });
  await page.clock.runFor(4000);
  await page.waitForSelector("#update-box:not(.hidden)");
  await page.click("#update-btn");
  await expectLastLog(page, "can't update in place — " + refusal, "bad");
  assert.equal(await text(page, "#update-note"), refusal);
  assert.equal(await isHidden(page, "#update-box"), false, "the banner stays");
  assert.deepEqual(await calls(page, "update.downloadAndInstall"), []);
  assert.deepEqual(await calls(page, "process.relaunch"), []);
  assert.equal(await page.isDisabled("#update-btn"), false, "the user can try again");
  await closePage(page);
});

test("a failed download or install is logged", async () => {
  const page = await openPage(browser, { update: { version: "0.3.0" }, installError: "signature verification failed" }, { clock: true });
  await page.clock.runFor(4000);
  await page.waitForSelector("#update-box:not(.hidden)");
  await page.click("#update-btn");
  await expectLastLog(page, "update failed: signature verification failed", "bad");
  assert.deepEqual(await calls(page, "process.relaunch"), []);
  await closePage(page);
});

test("a check while one runs returns at once; the 6-hour check shows the update again with one handler", async () => {
  const page = await openPage(browser, { update: { version: "0.3.0" }, hold: ["updater.check"] }, { clock: true });
  await page.clock.runFor(4000);
  assert.equal(await checks(page), 1);
  await page.evaluate(() => document.dispatchEvent(new Event("visibilitychange")));
  assert.equal(await checks(page), 1, "the running check is not doubled");
  await page.evaluate(() => window.__fake.release("updater.check", { value: { version: "0.3.0" } }));
  await page.waitForSelector("#update-box:not(.hidden)");

  await page.evaluate(() => document.dispatchEvent(new Event("visibilitychange")));
  await waitForCall(page, "updater.check", 2);
  await page.clock.runFor(21600000);
  await waitForCall(page, "updater.check", 3);
  await page.waitForFunction(() => document.querySelectorAll("#log .row").length >= 3);
  await page.click("#update-btn");
  await waitForCall(page, "process.relaunch");
  assert.equal((await calls(page, "update_preflight")).length, 1, "one click, one install");
  await closePage(page);
});
