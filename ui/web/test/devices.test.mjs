// The device list as engine events and the user move devices between statuses; the
// pill, the re-pair banner, Connect/Disconnect, receive modes, row flashes, log and toast.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import {
  launchBrowser, openPage, closePage, calls, node, text, isHidden, peerRows, peerRow, expectLastLog, lastLog, logRows, settle,
} from "./harness.mjs";

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser.close(); });

const statuses = async (page) => (await peerRows(page)).map((r) => r.slice(0, 2));

test("devices appear through discovery and move through connecting, known and offline", async () => {
  const page = await openPage(browser, {});
  await node(page, { type: "discovered", device_id: "desk-pc" });
  await expectLastLog(page, "· found 'desk-pc' nearby");
  assert.deepEqual(await peerRows(page), [["desk-pc", "available", ""]]);
  assert.equal(await text(page, "#peer-count"), "1");
  assert.equal(await isHidden(page, "#group-lead"), true);
  assert.equal(await text(page, "#status-text"), "Searching your Wi-Fi…");

  await node(page, { type: "connecting", device_id: "desk-pc" });
  assert.deepEqual(await peerRows(page), [["desk-pc", "connecting", "connecting…"]]);
  assert.equal(await text(page, "#status-text"), "Connecting…");
  assert.equal(await page.$eval("#status-pill", (e) => e.className), "pill busy");

  await node(page, { type: "paired", device_id: "desk-pc", code: "204981", status: "known" });
  await expectLastLog(page, "connected to 'desk-pc' (code 204981)", "good");
  assert.deepEqual(await statuses(page), [["desk-pc", "known"]]);
  assert.equal(await text(page, "#status-text"), "Connected · 1 device");
  assert.deepEqual(await peerRow(page, "desk-pc").locator("button").allTextContents(), ["Send", "Auto", "✕"]);

  await node(page, { type: "discovered", device_id: "desk-pc" }); // already known: stays
  await node(page, { type: "discovered", device_id: "attic-nuc" });
  await node(page, { type: "paired", device_id: "attic-nuc", code: "1", status: "updated" });
  await expectLastLog(page, "reconnected to 'attic-nuc' — its security key was updated ✓", "good");
  assert.equal(await text(page, "#status-text"), "Connected · 2 devices");

  await node(page, { type: "disconnected", device_id: "desk-pc" });
  await expectLastLog(page, "disconnected from 'desk-pc'");
  assert.deepEqual(await peerRows(page), [["attic-nuc", "known", ""], ["desk-pc", "offline", "waiting for device · reconnects automatically"]]);
  await closePage(page);
});

test("a session that drops by itself shows reconnecting quietly, then unreachable, and reconnected when back", async () => {
  const page = await openPage(browser, { peers: [["desk-pc", "known"]] });
  const since = Date.UTC(2026, 0, 2, 3, 4, 5);
  await node(page, { type: "disconnected", device_id: "desk-pc" });
  await node(page, { type: "reconnecting", device_id: "desk-pc", since });
  await expectLastLog(page, "connection to 'desk-pc' dropped — reconnecting…");
  assert.deepEqual(await peerRows(page), [["desk-pc", "offline", "reconnecting…"]]);
  // The engine's dial attempts do not flicker the row through "connecting…".
  await node(page, { type: "connecting", device_id: "desk-pc" });
  assert.deepEqual(await peerRows(page), [["desk-pc", "offline", "reconnecting…"]]);
  await node(page, { type: "unreachable", device_id: "desk-pc", since });
  const last = await lastLog(page);
  assert.match(last.text, /^'desk-pc' unreachable since \S.* — still trying$/);
  assert.equal(last.cls, "bad");
  const [[, status, badge]] = await peerRows(page);
  assert.equal(status, "offline");
  assert.match(badge, /^unreachable since \S.* · still trying$/);
  await node(page, { type: "paired", device_id: "desk-pc", code: "204981", status: "known" });
  await expectLastLog(page, "reconnected to 'desk-pc' ✓", "good");
  assert.deepEqual(await statuses(page), [["desk-pc", "known"]]);
  // A later plain disconnect is the old waiting line again.
  await node(page, { type: "disconnected", device_id: "desk-pc" });
  assert.deepEqual(await peerRows(page), [["desk-pc", "offline", "waiting for device · reconnects automatically"]]);
  await closePage(page);
});

test("a connecting event changes only untracked, available and offline devices", async () => {
  const page = await openPage(browser, {
    peers: [["k", "known"], ["p", "paused"], ["o", "offline"], ["a", "available"], ["c", "available"], ["e", "available"]],
  });
  await node(page, { type: "trust_conflict", device_id: "c" });
  await peerRow(page, "e").locator("button", { hasText: "Pair" }).click();
  for (const id of ["k", "p", "o", "a", "c", "e", "new"]) await node(page, { type: "connecting", device_id: id });
  const got = Object.fromEntries(await statuses(page));
  assert.deepEqual(got, { k: "known", p: "paused", o: "connecting", a: "connecting", c: "conflict", e: "entering", new: "connecting" });
  // Display order: entering, connecting (in first-heard order), known, conflict, paused.
  assert.deepEqual((await statuses(page)).map((r) => r[0]), ["e", "o", "a", "new", "k", "c", "p"]);
  await closePage(page);
});

test("a device that never connects falls back to waiting after 12 s and stays calm for 60 s", async () => {
  const page = await openPage(browser, { peers: [["desk-pc", "offline"]] }, { clock: true });
  await node(page, { type: "connecting", device_id: "desk-pc" });
  await page.clock.runFor(11900);
  assert.deepEqual(await statuses(page), [["desk-pc", "connecting"]]);
  await page.clock.runFor(200);
  assert.deepEqual(await statuses(page), [["desk-pc", "offline"]]);
  // The engine keeps dialling; the row stays calm for the quiet time.
  await page.clock.runFor(30000);
  await node(page, { type: "connecting", device_id: "desk-pc" });
  assert.deepEqual(await statuses(page), [["desk-pc", "offline"]]);
  await page.clock.runFor(30100);
  await node(page, { type: "connecting", device_id: "desk-pc" });
  assert.deepEqual(await statuses(page), [["desk-pc", "connecting"]]);
  // A paired event cancels the pending fallback.
  await node(page, { type: "paired", device_id: "desk-pc", code: "1", status: "known" });
  await page.clock.runFor(13000);
  assert.deepEqual(await statuses(page), [["desk-pc", "known"]]);
  await closePage(page);
});

test("Connect during the quiet time shows the spinner again at once", async () => {
  const page = await openPage(browser, { peers: [["desk-pc", "offline"]] }, { clock: true });
  await node(page, { type: "connecting", device_id: "desk-pc" });
  await page.clock.runFor(12100);
  assert.deepEqual(await statuses(page), [["desk-pc", "offline"]]);
  await peerRow(page, "desk-pc").locator("button", { hasText: "Connect" }).click();
  await page.waitForFunction(() => document.querySelector("#peers .peer.connecting"));
  assert.deepEqual(await calls(page, "connect_peer"), [{ deviceId: "desk-pc" }]);
  // Connect armed a fresh fallback: 12 s later the row calms down again.
  await page.clock.runFor(11900);
  assert.deepEqual(await statuses(page), [["desk-pc", "connecting"]]);
  await page.clock.runFor(200);
  assert.deepEqual(await statuses(page), [["desk-pc", "offline"]]);
  await closePage(page);
});

test("Connect without a known address leaves the device waiting with a toast and a log line", async () => {
  const page = await openPage(browser, { peers: [["old-mac", "paused"]], connectResults: { "old-mac": false } });
  assert.deepEqual(await peerRows(page), [["old-mac", "paused", "paused — not syncing"]]);
  await peerRow(page, "old-mac").locator("button", { hasText: "Connect" }).click();
  await expectLastLog(page, "'old-mac' un-paused, but no address is known — it will connect when discovered, or use “Add it by IP”", "warn");
  assert.deepEqual(await statuses(page), [["old-mac", "offline"]]);
  assert.equal(await text(page, "#toast"), "no known address for old-mac yet");
  assert.equal(await page.$eval("#toast", (e) => e.classList.contains("show")), true);
  await closePage(page);
});

test("Disconnect pauses the device; failed Connect and Disconnect log and re-enable the button", async () => {
  const page = await openPage(browser, { peers: [["desk-pc", "known"]] });
  await page.evaluate(() => window.__fake.hold("disconnect_peer"));
  const x = peerRow(page, "desk-pc").locator('button[aria-label="Disconnect"]');
  assert.equal(await x.getAttribute("title"), "Disconnect");
  await x.click();
  assert.equal(await x.isDisabled(), true, "the button is disabled while the call runs");
  await page.evaluate(() => window.__fake.release("disconnect_peer", { value: true }));
  await expectLastLog(page, "paused syncing with 'desk-pc' — press Connect to resume", "warn");
  assert.equal(await text(page, "#toast"), "⏸ paused syncing with desk-pc");
  assert.deepEqual(await statuses(page), [["desk-pc", "paused"]]);

  await page.evaluate(() => { window.__fake.handlers.connect_peer = () => Promise.reject("link down"); });
  const connect = peerRow(page, "desk-pc").locator("button", { hasText: "Connect" });
  await connect.click();
  await expectLastLog(page, "couldn't connect 'desk-pc': link down", "bad");
  assert.equal(await connect.isDisabled(), false);
  assert.deepEqual(await statuses(page), [["desk-pc", "paused"]]);

  await node(page, { type: "paired", device_id: "desk-pc", code: "1", status: "known" });
  await page.evaluate(() => { window.__fake.handlers.disconnect_peer = () => Promise.reject("nope"); });
  await x.click();
  await expectLastLog(page, "couldn't disconnect 'desk-pc': nope", "bad");
  assert.equal(await x.isDisabled(), false);
  await closePage(page);
});

test("a key conflict marks the device, shows the re-pair banner and the warning pill", async () => {
  const page = await openPage(browser, { peers: [["desk-pc", "known"], ["attic-nuc", "offline"]] });
  await node(page, { type: "trust_conflict", device_id: "desk-pc" });
  await expectLastLog(page, "refused 'desk-pc': key mismatch (re-pair needed)", "bad");
  assert.deepEqual(await peerRows(page), [["desk-pc", "conflict", "⚠ key changed"],
    ["attic-nuc", "offline", "waiting for device · reconnects automatically"]]);
  assert.equal(await text(page, "#status-text"), "Attention needed");
  assert.equal(await page.$eval("#status-pill", (e) => e.className), "pill warn");
  assert.equal(await page.$eval("#status-dot", (e) => e.classList.contains("live")), false);
  assert.equal(await isHidden(page, "#sync-error-box"), false);
  assert.equal(await text(page, "#sync-error-note"),
    "“desk-pc” was reinstalled, so its security key changed. Tap “Show re-pair code”, then enter that code on that device to reconnect.");
  await node(page, { type: "trust_conflict", device_id: "attic-nuc" });
  assert.equal(await text(page, "#sync-error-note"),
    "“desk-pc”, “attic-nuc” was reinstalled, so its security key changed. Tap “Show re-pair code”, then enter that code on those devices to reconnect.");
  await node(page, { type: "paired", device_id: "desk-pc", code: "1", status: "updated" });
  await node(page, { type: "paired", device_id: "attic-nuc", code: "1", status: "updated" });
  assert.equal(await isHidden(page, "#sync-error-box"), true);
  assert.equal(await text(page, "#status-text"), "Connected · 2 devices");
  await closePage(page);
});

test("a key conflict while the user types a code for that device changes nothing", async () => {
  const page = await openPage(browser, { peers: [["desk-pc", "available"]] });
  await peerRow(page, "desk-pc").locator("button", { hasText: "Pair" }).click();
  await page.keyboard.type("48");
  const before = await logRows(page);
  await page.evaluate(() => { window.__renders = 0; new MutationObserver(() => window.__renders++).observe(document.getElementById("peers"), { childList: true }); });
  await node(page, { type: "trust_conflict", device_id: "desk-pc" });
  await settle(page);
  assert.equal(await page.evaluate(() => window.__renders), 0, "the list was re-rendered");
  assert.deepEqual(await logRows(page), before);
  assert.equal(await page.inputValue("#pin-desk-pc"), "48");
  assert.equal(await page.evaluate(() => document.activeElement.id), "pin-desk-pc");
  await closePage(page);
});

test("re-rendering while a code is typed keeps the field's value, focus and selection", async () => {
  const page = await openPage(browser, { peers: [["desk-pc", "available"]] });
  await peerRow(page, "desk-pc").locator("button", { hasText: "Pair" }).click();
  await page.keyboard.type("4829");
  await page.evaluate(() => document.getElementById("pin-desk-pc").setSelectionRange(1, 3));
  await node(page, { type: "discovered", device_id: "lab-box" });
  await node(page, { type: "paired", device_id: "attic-nuc", code: "1", status: "known" });
  const state = await page.evaluate(() => {
    const f = document.activeElement;
    return [f.id, f.value, f.selectionStart, f.selectionEnd];
  });
  assert.deepEqual(state, ["pin-desk-pc", "4829", 1, 3]);
  await closePage(page);
});

test("a disconnected event leaves offline and paused devices as they are", async () => {
  const page = await openPage(browser, { peers: [["o", "offline"], ["p", "paused"], ["a", "available"]] });
  for (const id of ["o", "p", "a"]) await node(page, { type: "disconnected", device_id: id });
  assert.deepEqual(Object.fromEntries(await statuses(page)), { o: "offline", p: "paused", a: "available" });
  await closePage(page);
});

test("clips flash the rows of the devices involved, with toasts only when someone received", async () => {
  const page = await openPage(browser, { peers: [["desk-pc", "known"], ["attic-nuc", "known"], ["lab", "offline"]] });
  const flashing = () => page.$$eval("#peers .peer.flash", (r) => r.map((x) => x.dataset.deviceId));
  await node(page, { type: "clip_broadcast", kind: "text" });
  await expectLastLog(page, "→ sent text", "io");
  assert.deepEqual((await flashing()).sort(), ["attic-nuc", "desk-pc"]);
  assert.equal(await text(page, "#toast"), "→ sent text to 2 devices");

  await node(page, { type: "disconnected", device_id: "attic-nuc" });
  await node(page, { type: "clip_broadcast", kind: "image" });
  assert.equal(await text(page, "#toast"), "→ sent image to 1 device");

  await node(page, { type: "clip_applied", from: "desk-pc", kind: "image" });
  await expectLastLog(page, "← received image from 'desk-pc'", "io");
  assert.equal(await text(page, "#toast"), "← got image from desk-pc");
  await closePage(page);

  // No connected device: the log line only, no toast.
  const lonely = await openPage(browser, { peers: [["lab", "offline"]] });
  await node(lonely, { type: "clip_broadcast", kind: "text" });
  await expectLastLog(lonely, "→ sent text", "io");
  assert.equal(await text(lonely, "#toast"), "");
  // A clip this device re-applied itself flashes nothing but is still announced.
  await node(lonely, { type: "clip_applied", from: "studio-mac", kind: "text" });
  assert.equal(await text(lonely, "#toast"), "← got text from studio-mac");
  assert.deepEqual(await lonely.$$eval("#peers .flash", (r) => r.length), 0);
  await closePage(lonely);
});

test("the other engine events write their log lines", async () => {
  const page = await openPage(browser, {});
  const cases = [
    [{ type: "group_updated", added: ["desk-pc", "attic-nuc"] }, "+ desk-pc, attic-nuc joined the group", "good"],
    [{ type: "pair_failed", device_id: "(incoming)", reason: "wrong PIN or man-in-the-middle" }, "pairing failed: wrong PIN or man-in-the-middle", "bad"],
    [{ type: "error", message: "dial desk-pc failed: connection refused" }, "error: dial desk-pc failed: connection refused", "bad"],
  ];
  for (const [ev, line, cls] of cases) {
    await node(page, ev);
    await expectLastLog(page, line, cls);
  }
  const n = (await logRows(page)).length;
  await node(page, { type: "no_such_event", device_id: "x" });
  await node(page, null);
  assert.equal((await logRows(page)).length, n);
  await closePage(page);
});

test("the log keeps the newest 200 rows", async () => {
  const page = await openPage(browser, {});
  await page.evaluate(() => { for (let i = 1; i <= 201; i++) window.__fake.node({ type: "error", message: `m${i}` }); });
  const rows = await logRows(page);
  assert.equal(rows.length, 200);
  assert.equal(rows[0].text, "error: m2");
  assert.equal(rows[199].text, "error: m201");
  await closePage(page);
});

test("a second toast within 2 seconds replaces the first and gets the full 2 seconds", async () => {
  const page = await openPage(browser, { peers: [["desk-pc", "known"]] }, { clock: true });
  const shown = () => page.$eval("#toast", (e) => e.classList.contains("show"));
  await node(page, { type: "clip_applied", from: "desk-pc", kind: "text" });
  await page.clock.runFor(1500);
  await node(page, { type: "clip_applied", from: "desk-pc", kind: "image" });
  assert.equal(await text(page, "#toast"), "← got image from desk-pc");
  await page.clock.runFor(1900);
  assert.equal(await shown(), true);
  await page.clock.runFor(200);
  assert.equal(await shown(), false);
  await closePage(page);
});

test("the receive mode of a connected device is looked up once and toggled with its toasts", async () => {
  const page = await openPage(browser, { peers: [["desk-pc", "known"]], modes: { "desk-pc": "prompt" } });
  const modeBtn = peerRow(page, "desk-pc").locator("button").nth(1);
  await page.waitForFunction(() => document.querySelector("#peers .peer .actions button:nth-child(2)").textContent === "Ask");
  // A shown tooltip stays as it was until the pointer moves, so it must not name the
  // mode: right after a switch it would still name the old one.
  const tooltip = "Incoming files from desk-pc: Auto saves them at once, Ask asks you first. Click to switch.";
  assert.equal(await modeBtn.getAttribute("title"), tooltip);
  await modeBtn.click();
  await page.waitForFunction(() => document.querySelector("#peers .peer .actions button:nth-child(2)").textContent === "Auto");
  assert.equal(await peerRow(page, "desk-pc").locator("button").nth(1).getAttribute("title"), tooltip,
    "the tooltip is the same in both modes");
  assert.equal(await text(page, "#toast"), "auto-saving files from desk-pc");
  await peerRow(page, "desk-pc").locator("button").nth(1).click();
  await page.waitForFunction(() => document.getElementById("toast").textContent === "will ask before receiving from desk-pc");
  assert.deepEqual(await calls(page, "set_receive_mode"), [{ deviceId: "desk-pc", mode: "auto" }, { deviceId: "desk-pc", mode: "prompt" }]);
  assert.deepEqual(await calls(page, "get_receive_mode"), [{ deviceId: "desk-pc" }], "looked up once, however often the row renders");

  await page.evaluate(() => { window.__fake.handlers.set_receive_mode = () => Promise.reject("store locked"); });
  await peerRow(page, "desk-pc").locator("button").nth(1).click();
  await expectLastLog(page, "couldn't change receive mode for 'desk-pc': store locked", "bad");
  assert.equal(await peerRow(page, "desk-pc").locator("button").nth(1).textContent(), "Ask");
  await closePage(page);
});
