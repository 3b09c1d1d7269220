// Pairing both ways: showing a code with its countdown, typing the code of a discovered
// device, and adding a device by IP address, with the engine's own refusal texts.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser, openPage, closePage, calls, node, text, isHidden, peerRows, peerRow, expectLastLog, logRows } from "./harness.mjs";

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser.close(); });

const countdown = (page) => page.$eval("#pair-countdown", (e) => [e.textContent, e.classList.contains("low")]);

test("Add a device shows the code with a 60-second countdown that turns low at 10 and expires", async () => {
  const page = await openPage(browser, { hostCodes: ["482913"] }, { clock: true });
  await page.click("#manual-btn");
  await page.click("#host-btn");
  await page.waitForSelector("#pair-box:not(.hidden)");
  assert.equal(await isHidden(page, "#manual-box"), true, "the add-by-IP sheet closes");
  assert.equal(await text(page, "#pair-code"), "482913");
  assert.equal(await text(page, "#pair-ip"), "192.168.1.40");
  await expectLastLog(page, "showing code 482913 — enter it on the device you’re adding", "warn");
  assert.deepEqual(await countdown(page), ["Expires in 60s.", false]);
  await page.clock.runFor(49000);
  assert.deepEqual(await countdown(page), ["Expires in 11s.", false]);
  await page.clock.runFor(1000);
  assert.deepEqual(await countdown(page), ["Expires in 10s.", true]);
  await page.clock.runFor(9000);
  assert.deepEqual(await countdown(page), ["Expires in 1s.", true]);
  assert.equal(await isHidden(page, "#pair-expired"), true);
  await page.clock.runFor(1000);
  assert.deepEqual(await countdown(page), ["", false]);
  assert.equal(await isHidden(page, "#pair-hint"), true);
  assert.equal(await isHidden(page, "#pair-expired"), false);
  assert.equal(await text(page, "#pair-expired"), "This code expired. Tap Add a device for a fresh one.");
  await closePage(page);
});

test("pressing Add a device again replaces the code and restarts the countdown at 60", async () => {
  const page = await openPage(browser, { hostCodes: ["111111", "222222", "333333"] }, { clock: true });
  await page.click("#host-btn");
  await page.waitForFunction(() => document.getElementById("pair-code").textContent === "111111");
  await page.clock.runFor(61000);
  assert.equal(await isHidden(page, "#pair-expired"), false);
  await page.click("#host-btn");
  await page.waitForFunction(() => document.getElementById("pair-code").textContent === "222222");
  assert.deepEqual(await countdown(page), ["Expires in 60s.", false]);
  assert.equal(await isHidden(page, "#pair-expired"), true);
  assert.equal(await isHidden(page, "#pair-hint"), false);
  await page.clock.runFor(30000);
  await page.click("#host-btn");
  await page.waitForFunction(() => document.getElementById("pair-code").textContent === "333333");
  assert.deepEqual(await countdown(page), ["Expires in 60s.", false]);
  await page.clock.runFor(1000);
  assert.deepEqual(await countdown(page), ["Expires in 59s.", false], "only one countdown runs");
  await closePage(page);
});

test("Cancel and a paired event both close the code sheet and stop its countdown", async () => {
  const page = await openPage(browser, {}, { clock: true });
  await page.click("#host-btn");
  await page.waitForSelector("#pair-box:not(.hidden)");
  await page.click("#pair-cancel");
  assert.equal(await isHidden(page, "#pair-box"), true);
  assert.deepEqual(await countdown(page), ["", false]);
  assert.equal((await calls(page, "cancel_pairing")).length, 1);

  await page.evaluate(() => { window.__fake.handlers.cancel_pairing = () => Promise.reject("ignored"); });
  await page.click("#host-btn");
  await page.waitForSelector("#pair-box:not(.hidden)");
  await page.clock.runFor(55000);
  await node(page, { type: "paired", device_id: "desk-pc", code: "731904", status: "newly_trusted" });
  assert.equal(await isHidden(page, "#pair-box"), true);
  assert.deepEqual(await countdown(page), ["", false]);
  await page.clock.runFor(10000);
  assert.equal(await isHidden(page, "#pair-expired"), true, "the stopped countdown never expires the sheet");
  await closePage(page);
});

test("a failed host_pairing logs and shows no sheet; the re-pair banner button starts pairing", async () => {
  const page = await openPage(browser, { fail: { host_pairing: "pairing busy" }, peers: [["desk-pc", "known"]] });
  await page.click("#host-btn");
  await expectLastLog(page, "could not start pairing: pairing busy", "bad");
  assert.equal(await isHidden(page, "#pair-box"), true);
  await closePage(page);

  const p2 = await openPage(browser, { peers: [["desk-pc", "known"]] });
  await node(p2, { type: "trust_conflict", device_id: "desk-pc" });
  await p2.click("#sync-error-btn");
  await p2.waitForSelector("#pair-box:not(.hidden)");
  assert.equal((await calls(p2, "host_pairing")).length, 1);
  await closePage(p2);
});

test("typing the code of a discovered device: too short, wrong, then right", async () => {
  const page = await openPage(browser, { peers: [["desk-pc", "available"]], nearby: { "desk-pc": "731904" } });
  await peerRow(page, "desk-pc").locator("button", { hasText: "Pair" }).click();
  assert.deepEqual((await peerRows(page))[0].slice(0, 2), ["desk-pc", "entering"]);
  assert.equal(await page.evaluate(() => document.activeElement.id), "pin-desk-pc", "the code field has the focus");
  const field = page.locator("#pin-desk-pc");
  assert.equal(await field.getAttribute("maxlength"), "6");
  assert.equal(await field.getAttribute("placeholder"), "code");
  assert.equal(await field.getAttribute("inputmode"), "numeric");
  assert.equal(await text(page, "#status-text"), "Connecting…");

  await page.keyboard.type(" 123 ");
  await peerRow(page, "desk-pc").locator("button", { hasText: "Pair" }).click();
  await expectLastLog(page, "enter the code shown on desk-pc", "warn");
  assert.deepEqual(await calls(page, "join_pairing"), [], "3 characters never reach the engine");

  await field.fill("1234");
  await page.keyboard.press("Enter");
  await expectLastLog(page, "pairing with desk-pc failed: wrong code, or the device didn't respond", "bad");
  assert.deepEqual(await calls(page, "join_pairing"), [{ deviceId: "desk-pc", pin: "1234" }], "4 characters go to the engine");
  assert.deepEqual((await peerRows(page))[0].slice(0, 2), ["desk-pc", "available"]);

  await peerRow(page, "desk-pc").locator("button", { hasText: "Pair" }).click();
  await page.locator("#pin-desk-pc").fill("731904");
  await page.evaluate(() => window.__fake.hold("join_pairing"));
  await peerRow(page, "desk-pc").locator("button", { hasText: "Pair" }).click();
  assert.equal(await peerRow(page, "desk-pc").locator("button", { hasText: "Pair" }).isDisabled(), true);
  await page.evaluate(() => {
    window.__fake.node({ type: "paired", device_id: "desk-pc", code: "731904", status: "newly_trusted" });
    window.__fake.release("join_pairing", { value: null });
  });
  await expectLastLog(page, "paired with desk-pc ✓", "good");
  const lines = (await logRows(page)).map((r) => r.text);
  assert.ok(lines.includes("connected to 'desk-pc' (code 731904)"));
  assert.deepEqual((await peerRows(page))[0].slice(0, 2), ["desk-pc", "known"]);
  await closePage(page);
});

test("pairing and the session that follows it log one connected line; a reconnect logs again", async () => {
  const page = await openPage(browser, { peers: [["beta", "available"]] });
  const connected = async () => (await logRows(page)).map((r) => r.text).filter((t) => t === "connected to 'beta' (code 707755)");
  // The pairing exchange reports the new device, then its first session reports it again.
  await node(page, { type: "paired", device_id: "beta", code: "707755", status: "newly_trusted" });
  await node(page, { type: "paired", device_id: "beta", code: "707755", status: "known" });
  await node(page, { type: "clip_applied", from: "beta", kind: "text" });
  await expectLastLog(page, "← received text from 'beta'", "io");
  assert.equal((await connected()).length, 1);
  assert.deepEqual((await peerRows(page))[0].slice(0, 2), ["beta", "known"]);

  await node(page, { type: "disconnected", device_id: "beta" });
  await node(page, { type: "paired", device_id: "beta", code: "707755", status: "known" });
  await expectLastLog(page, "connected to 'beta' (code 707755)", "good");
  assert.equal((await connected()).length, 2);
  // A changed key is always worth its line, even for a connected device.
  await node(page, { type: "paired", device_id: "beta", code: "112233", status: "updated" });
  await expectLastLog(page, "reconnected to 'beta' — its security key was updated ✓", "good");
  await closePage(page);
});

test("a device that left the network is reported with the engine's text", async () => {
  const page = await openPage(browser, { peers: [["desk-pc", "available"]], nearby: {} });
  await peerRow(page, "desk-pc").locator("button", { hasText: "Pair" }).click();
  await page.locator("#pin-desk-pc").fill("73190");
  await page.keyboard.press("Enter");
  await expectLastLog(page, "pairing with desk-pc failed: device 'desk-pc' not found on the network", "bad");
  await closePage(page);
});

test("✕ leaves the code field, and Re-pair of a changed key opens it with a log line", async () => {
  const page = await openPage(browser, { peers: [["desk-pc", "known"]] });
  await node(page, { type: "trust_conflict", device_id: "desk-pc" });
  await peerRow(page, "desk-pc").locator("button", { hasText: "Re-pair" }).click();
  await expectLastLog(page, "re-pairing 'desk-pc' — enter the code shown on it", "warn");
  assert.deepEqual((await peerRows(page))[0].slice(0, 2), ["desk-pc", "entering"]);
  assert.equal(await isHidden(page, "#sync-error-box"), true);
  await peerRow(page, "desk-pc").locator('button[aria-label="Cancel"]').click();
  assert.deepEqual((await peerRows(page))[0].slice(0, 2), ["desk-pc", "available"]);
  // The next trust_conflict marks it again.
  await node(page, { type: "trust_conflict", device_id: "desk-pc" });
  assert.deepEqual((await peerRows(page))[0].slice(0, 2), ["desk-pc", "conflict"]);
  await closePage(page);
});

test("adding a device by IP: the sheet, the page's own refusals and the engine's texts", async () => {
  const page = await openPage(browser, {
    hosts: { "192.168.1.23": { id: "desk-pc", pin: "731904" } },
  });
  await page.click("#host-btn");
  await page.waitForSelector("#pair-box:not(.hidden)");
  await page.click("#manual-btn");
  assert.equal(await isHidden(page, "#pair-box"), true, "the code sheet closes");
  assert.equal(await isHidden(page, "#manual-box"), false);
  assert.equal(await page.evaluate(() => document.activeElement.id), "manual-ip");

  const cases = [
    { ip: "  ", pin: "731904", line: "enter the other device's IP address", cls: "warn", focus: "manual-ip" },
    { ip: "192.168.1.23", pin: "731", line: "enter the 6-digit code shown on the other device", cls: "warn", focus: "manual-pin" },
  ];
  for (const c of cases) {
    await page.fill("#manual-ip", c.ip);
    await page.fill("#manual-pin", c.pin);
    await page.click("#manual-add");
    await expectLastLog(page, c.line, c.cls);
    assert.equal(await page.evaluate(() => document.activeElement.id), c.focus);
  }
  assert.deepEqual(await calls(page, "add_peer_manual"), []);

  await page.fill("#manual-ip", " 10.0.0.9 ");
  await page.fill("#manual-pin", "7319");
  await page.evaluate(() => window.__fake.hold("add_peer_manual"));
  await page.click("#manual-add");
  await expectLastLog(page, "connecting to 10.0.0.9…", "io");
  assert.equal(await page.isDisabled("#manual-add"), true);
  await page.evaluate(() => window.__fake.release("add_peer_manual", { error: "can't reach 10.0.0.9:47653: Connection refused (os error 111)" }));
  await expectLastLog(page, "could not pair with 10.0.0.9: can't reach 10.0.0.9:47653: Connection refused (os error 111)", "bad");
  assert.equal(await page.isDisabled("#manual-add"), false);
  assert.equal(await isHidden(page, "#manual-box"), false, "the sheet stays for another try");

  await page.fill("#manual-ip", "192.168.1.23");
  await page.fill("#manual-pin", "000000");
  await page.press("#manual-pin", "Enter");
  await expectLastLog(page, "could not pair with 192.168.1.23: wrong code, or the device didn't respond", "bad");

  await page.fill("#manual-pin", "731904");
  await page.press("#manual-pin", "Enter");
  await expectLastLog(page, "paired with desk-pc ✓", "good");
  assert.deepEqual((await calls(page, "add_peer_manual")).slice(-1), [{ host: "192.168.1.23", pin: "731904" }]);
  assert.equal(await isHidden(page, "#manual-box"), true);
  assert.equal(await page.inputValue("#manual-ip"), "");
  assert.equal(await page.inputValue("#manual-pin"), "");
  assert.deepEqual((await peerRows(page)).map((r) => r.slice(0, 2)), [["desk-pc", "known"]]);
  await closePage(page);
});

test("the add-by-IP link toggles its sheet and ✕ closes it", async () => {
  const page = await openPage(browser, {});
  assert.equal(await page.getAttribute("#manual-ip", "placeholder"), "192.168.1.23");
  assert.equal(await page.getAttribute("#manual-ip", "inputmode"), "decimal");
  assert.equal(await page.getAttribute("#manual-ip", "spellcheck"), "false");
  assert.equal(await page.getAttribute("#manual-pin", "maxlength"), "6");
  assert.equal(await page.getAttribute("#manual-cancel", "aria-label"), "Cancel");
  await page.click("#manual-btn");
  assert.equal(await isHidden(page, "#manual-box"), false);
  await page.click("#manual-btn");
  assert.equal(await isHidden(page, "#manual-box"), true);
  await page.click("#manual-btn");
  await page.click("#manual-cancel");
  assert.equal(await isHidden(page, "#manual-box"), true);
  await closePage(page);
});
