// Start-up phases, the failing-phase banner and the header of the page.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser, openPage, closePage, calls, node, text, isHidden, peerRows, waitForCall, expectLastLog } from "./harness.mjs";

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser.close(); });

test("start-up fills this device's card and backfills devices the engine reported earlier", async () => {
  const page = await openPage(browser, {
    info: { device_id: "studio-mac", public_key: "3fa9c2d17e0b5a44", local_ip: "192.168.1.40", version: "0.2.0" },
    peers: [["desk-pc", "known"], ["attic-nuc", "offline"], ["lab-box", "available"], ["old-mac", "paused"]],
  });
  assert.equal(await page.title(), "Morrowfeld");
  assert.equal(await text(page, "#device-id"), "studio-mac");
  assert.equal(await text(page, "#public-key"), "3fa9c2d17e0b5a44");
  assert.equal(await text(page, "#app-version"), "v0.2.0");
  assert.equal(await text(page, "#local-ip"), "192.168.1.40");
  assert.equal(await isHidden(page, "#ip-line"), false);
  assert.equal(await text(page, "#pair-ip"), "192.168.1.40");
  assert.equal(await isHidden(page, "#init-error"), true);
  // Display order follows STATUS_ORDER: available, known, offline, paused.
  assert.deepEqual((await peerRows(page)).map((r) => r.slice(0, 2)), [
    ["lab-box", "available"], ["desk-pc", "known"], ["attic-nuc", "offline"], ["old-mac", "paused"],
  ]);
  assert.equal(await text(page, "#peer-count"), "4");
  assert.equal(await isHidden(page, "#group-lead"), true);
  assert.equal(await text(page, "#status-text"), "Connected · 1 device");
  assert.equal(await page.$eval("#status-pill", (e) => e.classList.contains("live")), true);
  assert.equal(await page.$eval("#status-dot", (e) => e.classList.contains("live")), true);
  assert.equal(await page.$eval("#status-sun", (e) => e.classList.contains("live")), true);
  // Every listener is registered before the first command.
  const order = await page.evaluate(() => window.__fake.calls
    .filter((c) => c.name !== "get_receive_mode")
    .map((c) => (c.name === "listen" ? `listen:${c.args.event}` : c.name)));
  assert.deepEqual(order.slice(0, 7), ["listen:node-event", "listen:open-history", "listen:drag-enter",
    "listen:drag-leave", "listen:drag-drop", "listen:send-file-request", "get_info"]);
  assert.deepEqual(order.slice(7, 10), ["get_peers", "take_pending_send", "clip_history"]);
  await closePage(page);
});

test("the clipboard layer get_info names is shown on this device's card", async () => {
  const page = await openPage(browser, {
    info: { device_id: "x", public_key: "00", local_ip: "", version: "", clipboard: "Wayland (zwlr_data_control_manager_v1)" },
  });
  assert.equal(await text(page, "#clipboard-layer"), "Wayland (zwlr_data_control_manager_v1)");
  assert.equal(await isHidden(page, "#clipboard-chip"), false);
  await closePage(page);
});

test("empty fields of get_info leave the version chip and the IP chip out", async () => {
  const page = await openPage(browser, { info: { device_id: "x", public_key: "00", local_ip: "", version: "" } });
  assert.equal(await text(page, "#app-version"), "");
  assert.equal(await isHidden(page, "#ip-line"), true);
  assert.equal(await isHidden(page, "#clipboard-chip"), true);
  assert.equal(await text(page, "#pair-ip"), "this device’s IP");
  await closePage(page);
});

test("a failing phase shows the red banner, names every failed phase, and the later phases still run", async () => {
  const page = await openPage(browser, {
    failListen: ["open-history"],
    fail: { get_info: "invalid args `x` for command `get_info`: boom" },
    peers: [["desk-pc", "offline"]],
    pendingSend: "/tmp/a.txt",
  });
  await page.waitForSelector("#init-error:not(.hidden)");
  assert.equal(await text(page, "#init-error .title"), "Part of this window failed to start");
  assert.equal(await text(page, "#init-error-note"),
    "Syncing keeps running underneath, but this window is missing features — " +
    "events: event.listen not allowed: open-history · device info: invalid args `x` for command `get_info`: boom");
  // The phases after the failures ran: devices, the pending send and the history.
  assert.deepEqual((await peerRows(page)).map((r) => r[0]), ["desk-pc"]);
  assert.equal(await isHidden(page, "#send-picker"), false);
  assert.equal(await text(page, "#history-hotkey"), "Super+Shift+V");
  assert.equal(await text(page, "#device-id"), "…");
  await closePage(page);
});

test("without the program's bridge the banner names the failed phases and the page stays usable", async () => {
  const page = await openPage(browser, { noBridge: true }, { noWait: true });
  await page.waitForFunction(() => document.getElementById("init-error-note").textContent.includes("device info: "));
  const note = await text(page, "#init-error-note");
  assert.match(note, /^Syncing keeps running underneath, but this window is missing features — events: .+ · device info: .+$/);
  await page.click("#manual-btn");
  assert.equal(await isHidden(page, "#manual-box"), false);
  await closePage(page);
});

test("get_peers and take_pending_send failures at start-up are silent", async () => {
  const page = await openPage(browser, { fail: { get_peers: "x", take_pending_send: "y" } });
  assert.equal(await isHidden(page, "#init-error"), true);
  assert.equal(await page.$$eval("#log .row", (r) => r.length), 0);
  // The engine is not known to run yet.
  assert.equal(await text(page, "#status-text"), "Starting…");
  assert.match(await text(page, "#peers"), /Starting up…/);
  await node(page, { type: "listening", device_id: "studio-mac", public_key: "3fa9c2d17e0b5a44", port: 47653 });
  assert.equal(await text(page, "#status-text"), "Searching your Wi-Fi…");
  await closePage(page);
});

test("events that arrive while get_peers runs keep their status when the backfill lands", async () => {
  const page = await openPage(browser, { hold: ["get_peers"] }, { noWait: true });
  await waitForCall(page, "get_peers");
  assert.equal(await text(page, "#status-text"), "Starting…");
  assert.match(await text(page, "#peers"), /Starting up…/);
  await node(page, { type: "trust_conflict", device_id: "desk-pc" });
  await page.evaluate(() => window.__fake.release("get_peers", { value: [["desk-pc", "offline"], ["lab-box", "available"]] }));
  await waitForCall(page, "clip_history");
  assert.deepEqual((await peerRows(page)).map((r) => r.slice(0, 2)), [["lab-box", "available"], ["desk-pc", "conflict"]]);
  assert.equal(await text(page, "#status-text"), "Attention needed");
  await closePage(page);
});

test("the listening event starts the engine view: port chip, pill and empty-state text", async () => {
  const page = await openPage(browser, {});
  // get_peers answered an empty list, so the page is started and searching.
  assert.equal(await text(page, "#status-text"), "Searching your Wi-Fi…");
  assert.equal(await page.$eval("#status-pill", (e) => e.className), "pill busy");
  assert.match(await text(page, "#peers"), /Searching for devices on your Wi-Fi…/);
  assert.match(await text(page, "#peers"), /On another device on the same Wi-Fi, tap “Add a device” — it’ll appear here\./);
  assert.equal(await isHidden(page, "#port-chip"), true);
  await node(page, { type: "listening", device_id: "studio-mac", public_key: "3fa9c2d17e0b5a44", port: 47653 });
  assert.equal(await text(page, "#port"), "47653");
  assert.equal(await isHidden(page, "#port-chip"), false);
  await expectLastLog(page, "listening — syncing as 'studio-mac'", "good");
  await closePage(page);
});

test("a pending send from the command line opens the device picker at start-up", async () => {
  const page = await openPage(browser, { pendingSend: "/home/ann/Reports/q3 summary.pdf", peers: [["desk-pc", "known"]], connected: ["desk-pc"] });
  await page.waitForSelector("#send-picker:not(.hidden)");
  assert.equal(await text(page, "#send-picker-file"), "Send “q3 summary.pdf” to which device?");
  assert.deepEqual(await page.$$eval("#send-picker-devices button", (b) => b.map((x) => x.textContent)), ["desk-pc"]);
  await closePage(page);
});

test("an unknown page command is refused the way the program refuses it", async () => {
  const page = await openPage(browser, {});
  const r = await page.evaluate(() => window.morrowfeld.invoke("Get_Info").then(() => "resolved", (e) => e));
  assert.equal(r, "Command Get_Info not found");
  assert.deepEqual(await calls(page, "get_info"), [{}]);
  await closePage(page);
});

test("the stand-in program refuses bad arguments with the program's own texts", async () => {
  const page = await openPage(browser, {});
  const cases = [
    ["reveal_file", {}, "invalid args `path` for command `reveal_file`: command reveal_file missing required key path"],
    ["reveal_file", { path: 3 }, "invalid args `path` for command `reveal_file`: invalid type: integer `3`, expected a string"],
    ["clip_history_paste", { id: "7" }, "invalid args `id` for command `clip_history_paste`: invalid type: string \"7\", expected u64"],
    ["clip_history_paste", { id: -1 }, "invalid args `id` for command `clip_history_paste`: invalid value: integer `-1`, expected u64"],
    ["clip_history_paste", { id: 1.5 }, "invalid args `id` for command `clip_history_paste`: invalid type: floating point `1.5`, expected u64"],
    ["connect_peer", { device_id: "x" }, "invalid args `deviceId` for command `connect_peer`: command connect_peer missing required key deviceId"],
  ];
  for (const [name, args, want] of cases) {
    const got = await page.evaluate(([n, a]) => window.morrowfeld.invoke(n, a).then(() => "resolved", (e) => e), [name, args]);
    assert.equal(got, want, `${name} ${JSON.stringify(args)}`);
  }
  // Extra members are ignored.
  assert.equal(await page.evaluate(() => window.morrowfeld.invoke("connect_peer", { deviceId: "x", extra: 1 })), true);
  await closePage(page);
});
