// Sending files (file picker, device picker, drag and drop, requests from a second start),
// the transfer list with progress, cancel, reveal and dismiss, and incoming offers.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser, openPage, closePage, calls, node, emit, text, isHidden, peerRow, expectLastLog, waitForCall } from "./harness.mjs";

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser.close(); });

const T1 = "0".repeat(31) + "1";
const RX = "9f".repeat(16);

// The transfer rows as [state, arrow, name, status text, button text, bar width].
const xfers = (page) => page.$$eval("#transfers .xfer", (rows) => rows.map((r) => [
  r.className.replace("xfer ", ""),
  r.querySelector(".arrow").textContent,
  r.querySelector(".name").textContent,
  r.querySelector(".status").textContent,
  r.querySelector("button").textContent,
  r.querySelector(".fill").style.width,
]));

test("a file picked for a device is sent, shows progress, and can be cancelled", async () => {
  const page = await openPage(browser, { peers: [["desk-pc", "known"]], connected: ["desk-pc"], dialogPath: "/home/ann/notes/todo list.txt" }, { clock: true });
  assert.equal(await isHidden(page, "#transfers-section"), true);
  await peerRow(page, "desk-pc").locator("button", { hasText: "Send" }).click();
  await expectLastLog(page, "sending “todo list.txt” to desk-pc…", "io");
  assert.deepEqual(await calls(page, "dialog.open"), [{ title: "Send files to desk-pc", multiple: true, directory: false }]);
  assert.deepEqual(await calls(page, "send_file"), [{ deviceId: "desk-pc", path: "/home/ann/notes/todo list.txt" }]);
  assert.equal(await isHidden(page, "#transfers-section"), false);
  assert.deepEqual(await xfers(page), [["sending", "↑", "todo list.txt", "0%", "Cancel", "0%"]]);

  await node(page, { type: "file_progress", transfer_id: T1, direction: "send", transferred: 1, total: 3 });
  assert.deepEqual(await xfers(page), [["sending", "↑", "todo list.txt", "33%", "Cancel", "33%"]]);
  await node(page, { type: "file_progress", transfer_id: T1, direction: "send", transferred: 5, total: 3 });
  assert.deepEqual((await xfers(page))[0].slice(3), ["100%", "Cancel", "100%"], "never beyond 100");

  await page.click("#transfers button:text('Cancel')");
  assert.deepEqual(await calls(page, "cancel_transfer"), [{ transferId: T1 }]);
  assert.equal((await xfers(page))[0][0], "sending", "the row changes only when the engine reports it");
  await node(page, { type: "file_canceled", transfer_id: T1, reason: "canceled by the user" });
  await expectLastLog(page, "file transfer canceled: canceled by the user", "warn");
  assert.equal(await text(page, "#toast"), "file transfer canceled");
  assert.deepEqual((await xfers(page))[0].slice(0, 5), ["canceled", "↑", "todo list.txt", "canceled by the user", "✕"]);
  assert.equal(await page.$eval("#transfers .xfer .bar", (b) => getComputedStyle(b).display), "none");
  await page.clock.runFor(4900);
  assert.equal((await xfers(page)).length, 1);
  await page.clock.runFor(200);
  assert.equal((await xfers(page)).length, 0);
  assert.equal(await isHidden(page, "#transfers-section"), true);
  await closePage(page);
});

test("a sent file reads sent ✓ and leaves after 6 seconds; a cancel without reason reads canceled", async () => {
  const page = await openPage(browser, { peers: [["desk-pc", "known"]], connected: ["desk-pc"] }, { clock: true });
  await node(page, { type: "file_progress", transfer_id: T1, direction: "send", transferred: 10, total: 10 });
  await node(page, { type: "file_sent", transfer_id: T1, name: "deck.key", to: "desk-pc" });
  await expectLastLog(page, "sent “deck.key” to desk-pc ✓", "good");
  assert.equal(await text(page, "#toast"), "↑ sent “deck.key” to desk-pc");
  assert.deepEqual((await xfers(page))[0].slice(0, 5), ["sent", "↑", "deck.key", "sent ✓", "✕"]);
  await page.clock.runFor(5900);
  assert.equal((await xfers(page)).length, 1);
  await page.clock.runFor(200);
  assert.equal((await xfers(page)).length, 0);

  await node(page, { type: "file_canceled", transfer_id: "ab".repeat(16), reason: "" });
  assert.deepEqual((await xfers(page))[0].slice(0, 4), ["canceled", "↓", "file", "canceled"]);
  await closePage(page);
});

test("a received file is saved, can be revealed, stays until dismissed, newest first", async () => {
  const page = await openPage(browser, { existingFiles: ["/home/ann/Downloads/Morrowfeld/scan.pdf"] }, { clock: true });
  await node(page, { type: "file_progress", transfer_id: RX, direction: "recv", transferred: 256, total: 1024 });
  assert.deepEqual(await xfers(page), [["receiving", "↓", "file", "25%", "Cancel", "25%"]]);
  await node(page, { type: "file_progress", transfer_id: T1, direction: "send", transferred: 0, total: 0 });
  await node(page, { type: "file_received", transfer_id: RX, name: "scan.pdf", from: "desk-pc", path: "/home/ann/Downloads/Morrowfeld/scan.pdf" });
  await expectLastLog(page, "received “scan.pdf” from desk-pc → /home/ann/Downloads/Morrowfeld/scan.pdf", "good");
  assert.equal(await text(page, "#toast"), "↓ received “scan.pdf”");
  // The newest record first; updating a record keeps its place.
  assert.deepEqual(await xfers(page), [
    ["sending", "↑", "file", "0%", "Cancel", "0%"],
    ["done", "↓", "scan.pdf", "saved", "Reveal", "25%"],
  ]);
  await page.click("#transfers button:text('Reveal')");
  assert.deepEqual(await calls(page, "reveal_file"), [{ path: "/home/ann/Downloads/Morrowfeld/scan.pdf" }]);
  await page.clock.runFor(60000);
  assert.equal((await xfers(page)).length, 2, "received records stay");

  await node(page, { type: "file_received", transfer_id: "cd".repeat(16), name: "gone.txt", from: "desk-pc", path: "/tmp/gone.txt" });
  await page.locator("#transfers .xfer", { hasText: "gone.txt" }).locator("button").click();
  await expectLastLog(page, "couldn't reveal the file: No such file or directory (os error 2)", "bad");

  await node(page, { type: "file_canceled", transfer_id: T1, reason: "peer went away" });
  const dismiss = page.locator("#transfers .xfer.canceled button");
  assert.equal(await dismiss.getAttribute("aria-label"), "Dismiss");
  await dismiss.click();
  assert.deepEqual((await xfers(page)).map((r) => r[2]), ["gone.txt", "scan.pdf"]);
  await closePage(page);
});

test("a failed receive the window never showed gets a named row that stays, and a failure toast", async () => {
  const page = await openPage(browser, {}, { clock: true });
  const reason = "not enough space in Downloads/Morrowfeld: needs 277 MB, 64 MB free";
  await node(page, { type: "file_canceled", transfer_id: RX, reason, name: "film.mkv", direction: "recv", failed: true });
  assert.deepEqual((await xfers(page))[0].slice(0, 5), ["failed", "↓", "film.mkv", reason, "✕"]);
  await expectLastLog(page, `“film.mkv” not received: ${reason}`, "bad");
  assert.equal(await text(page, "#toast"), `✕ “film.mkv” not received: ${reason}`);
  assert.equal(await page.$eval("#toast", (t) => t.className), "show bad");
  await page.clock.runFor(60000);
  assert.equal((await xfers(page)).length, 1, "a failure stays until dismissed");
  await page.click("#transfers .xfer.failed button");
  assert.equal(await isHidden(page, "#transfers-section"), true);

  // A receive the window showed keeps its row; the failure names it.
  await node(page, { type: "file_progress", transfer_id: T1, direction: "recv", transferred: 5, total: 10 });
  await node(page, { type: "file_canceled", transfer_id: T1, reason: "write .part failed", name: "a.iso", direction: "recv", failed: true });
  assert.deepEqual((await xfers(page))[0].slice(0, 5), ["failed", "↓", "a.iso", "write .part failed", "✕"]);
  await closePage(page);
});

test("a send refused by a device with a size limit shows that device's reason in plain words", async () => {
  const page = await openPage(browser, { peers: [["desk-pc", "known"]], connected: ["desk-pc"], dialogPath: "/home/ann/disk.img" });
  await peerRow(page, "desk-pc").locator("button", { hasText: "Send" }).click();
  await expectLastLog(page, "sending “disk.img” to desk-pc…", "io");
  const shownReason = "file exceeds receiver size limit (that device takes files up to 2 GiB)";
  await node(page, { type: "file_canceled", transfer_id: T1, reason: "file exceeds receiver size limit", name: "disk.img", direction: "send", failed: true });
  assert.deepEqual((await xfers(page))[0].slice(0, 5), ["failed", "↑", "disk.img", shownReason, "✕"]);
  assert.equal(await text(page, "#toast"), `✕ “disk.img” not sent: ${shownReason}`);
  await expectLastLog(page, `“disk.img” not sent: ${shownReason}`, "bad");
  await closePage(page);
});

test("failure toasts are coloured unlike success toasts, and a cancel is neither", async () => {
  const page = await openPage(browser, { peers: [["desk-pc", "known"]], connected: [] , dialogPath: "/home/ann/a.txt" });
  const look = () => page.$eval("#toast", (t) => [t.className, getComputedStyle(t).color, getComputedStyle(t).backgroundColor]);
  await node(page, { type: "file_sent", transfer_id: T1, name: "deck.key", to: "desk-pc" });
  const good = await look();
  assert.equal(good[0], "show good");
  await peerRow(page, "desk-pc").locator("button", { hasText: "Send" }).click();
  await expectLastLog(page, "couldn't send “a.txt” to desk-pc: device is not connected", "bad");
  const bad = await look();
  assert.equal(bad[0], "show bad");
  await node(page, { type: "file_canceled", transfer_id: RX, reason: "canceled" });
  const warn = await look();
  assert.equal(warn[0], "show warn");
  assert.notEqual(bad[1], good[1], "text colour");
  assert.notEqual(bad[2], good[2], "background");
  assert.notEqual(warn[1], bad[1]);
  assert.notEqual(warn[1], good[1]);
  await closePage(page);
});

test("failed rows are kept up to twenty, the oldest going first", async () => {
  const page = await openPage(browser, {});
  for (let i = 0; i < 25; i++) {
    const id = i.toString(16).padStart(32, "0");
    await node(page, { type: "file_canceled", transfer_id: id, reason: "write .part failed", name: `f${i}`, direction: "recv", failed: true });
  }
  const names = (await xfers(page)).map((r) => r[2]);
  assert.equal(names.length, 20);
  assert.equal(names[0], "f24");
  assert.equal(names[19], "f5");
  await closePage(page);
});

test("waiting offers say how many more wait, cut long names and replace one offered again", async () => {
  const page = await openPage(browser, {});
  const long = "n".repeat(5000) + ".bin";
  await node(page, { type: "file_offered", transfer_id: "01".repeat(16), from: "desk-pc", name: long, size: 12 });
  const note = await text(page, "#file-offer-note");
  assert.equal(note, `desk-pc wants to send “${"n".repeat(119)}…” (12 B).`);
  await node(page, { type: "file_offered", transfer_id: "02".repeat(16), from: "desk-pc", name: "b.pdf", size: 1536 });
  await node(page, { type: "file_offered", transfer_id: "03".repeat(16), from: "desk-pc", name: "c.txt", size: 12 });
  assert.match(await text(page, "#file-offer-note"), / 2 more waiting\.$/);
  await node(page, { type: "file_offered", transfer_id: "01".repeat(16), from: "desk-pc", name: "a.txt", size: 3 });
  assert.equal(await text(page, "#file-offer-note"), "desk-pc wants to send “a.txt” (3 B). 2 more waiting.");
  await page.click("#file-offer-decline");
  await page.click("#file-offer-decline");
  assert.equal(await text(page, "#file-offer-note"), "desk-pc wants to send “c.txt” (12 B).");
  await closePage(page);
});

test("progress shows a smoothed speed and the time left, sampled at most every quarter second", async () => {
  const page = await openPage(browser, {}, { clock: true });
  const MiB = 1 << 20;
  const status = async (id) => (await page.$eval(`#transfers .xfer[data-transfer-id="${id}"] .status`, (e) => e.textContent));
  const progress = (id, transferred, total) => node(page, { type: "file_progress", transfer_id: id, direction: "recv", transferred, total });
  await progress(RX, 0, 100 * MiB);
  assert.equal(await status(RX), "0%", "no speed before a first sample");
  await page.clock.runFor(1000);
  await progress(RX, 10 * MiB, 100 * MiB);
  assert.equal(await status(RX), "10% · 10 MB/s · 9 s left");
  // 20 MiB/s for a second moves the average by 1 - e^(-1/2) of the way: 13.9 MiB/s.
  await page.clock.runFor(1000);
  await progress(RX, 30 * MiB, 100 * MiB);
  assert.equal(await status(RX), "30% · 14 MB/s · 6 s left");
  // A burst within the sampling time leaves the speed as it was.
  await page.clock.runFor(100);
  await progress(RX, 31 * MiB, 100 * MiB);
  assert.equal(await status(RX), "31% · 14 MB/s · 5 s left");

  // Long times read in minutes and hours.
  for (const [id, total, shown] of [[T1, 2048 * MiB, "0% · 1.0 MB/s · 34:07 left"], ["77".repeat(16), 8192 * MiB, "0% · 1.0 MB/s · 2:16:31 left"]]) {
    await progress(id, 0, total);
    await page.clock.runFor(1000);
    await progress(id, MiB, total);
    assert.equal(await status(id), shown);
  }
  // A transfer that starts over starts its speed over; a finished one shows none.
  await progress(RX, 0, 100 * MiB);
  assert.equal(await status(RX), "0%");
  await node(page, { type: "file_received", transfer_id: RX, name: "x", from: "d", path: "/tmp/x" });
  assert.equal(await status(RX), "saved");
  await closePage(page);
});

test("several picked files, or a folder, each get a row named for the file", async () => {
  const page = await openPage(browser, {
    peers: [["desk-pc", "known"]], connected: ["desk-pc"],
    dialogPath: ["/home/ann/a.txt", "/home/ann/Photos"], folders: { "/home/ann/Photos": ["x.jpg", "y.jpg"] },
  });
  await peerRow(page, "desk-pc").locator("button", { hasText: "Send" }).click();
  await expectLastLog(page, "sending 3 files to desk-pc…", "io");
  assert.deepEqual(await calls(page, "send_file"), [{ deviceId: "desk-pc", paths: ["/home/ann/a.txt", "/home/ann/Photos"] }]);
  assert.deepEqual((await xfers(page)).map((r) => [r[0], r[2]]), [["sending", "y.jpg"], ["sending", "x.jpg"], ["sending", "a.txt"]]);
  await closePage(page);

  // A folder dropped alone is sent as its files.
  const one = await openPage(browser, { peers: [["desk-pc", "known"]], connected: ["desk-pc"], folders: { "/home/ann/Photos": ["x.jpg"] } });
  await emit(one, "drag-drop", { paths: ["/home/ann/Photos"] });
  await expectLastLog(one, "sending 1 file to desk-pc…", "io");
  assert.deepEqual((await xfers(one)).map((r) => r[2]), ["x.jpg"]);
  await closePage(one);
});

test("while the file picker is open, Send and Enter open no second one", async () => {
  const page = await openPage(browser, { peers: [["desk-pc", "known"]], connected: ["desk-pc"] });
  await page.evaluate(() => {
    window.__fake.handlers["dialog.open"] = () => new Promise((resolve) => { window.__answerPicker = resolve; });
  });
  const send = peerRow(page, "desk-pc").locator("button", { hasText: "Send" });
  await send.click();
  await waitForCall(page, "dialog.open");
  // The page keeps the focus while the picker is up (no window manager moves it).
  await send.focus();
  await page.keyboard.press("Enter");
  await send.click();
  assert.equal((await calls(page, "dialog.open")).length, 1);
  await page.evaluate(() => window.__answerPicker("/home/ann/a.txt"));
  await expectLastLog(page, "sending “a.txt” to desk-pc…", "io");
  assert.deepEqual(await calls(page, "send_file"), [{ deviceId: "desk-pc", path: "/home/ann/a.txt" }]);
  // Answered: the next Send opens a picker again.
  await peerRow(page, "desk-pc").locator("button", { hasText: "Send" }).click();
  await waitForCall(page, "dialog.open", 2);
  await page.evaluate(() => window.__answerPicker(null));
  await closePage(page);
});

test("the file picker's absence, failure and cancel, and a refused send", async () => {
  const none = await openPage(browser, { peers: [["desk-pc", "known"]], noDialog: true });
  await peerRow(none, "desk-pc").locator("button", { hasText: "Send" }).click();
  await expectLastLog(none, "file picker isn't available in this build", "bad");
  await closePage(none);

  const failing = await openPage(browser, { peers: [["desk-pc", "known"]], dialogError: "dialog.open not allowed" });
  await peerRow(failing, "desk-pc").locator("button", { hasText: "Send" }).click();
  await expectLastLog(failing, "couldn't open the file picker: dialog.open not allowed", "bad");
  await closePage(failing);

  const cancelled = await openPage(browser, { peers: [["desk-pc", "known"]], dialogPath: null });
  await peerRow(cancelled, "desk-pc").locator("button", { hasText: "Send" }).click();
  await waitForCall(cancelled, "dialog.open");
  assert.deepEqual(await calls(cancelled, "send_file"), []);
  assert.equal(await cancelled.$$eval("#log .row", (r) => r.length), 0);
  await closePage(cancelled);

  // The engine no longer has a session with the device.
  const refused = await openPage(browser, { peers: [["desk-pc", "known"]], connected: [], dialogPath: "C:\\Users\\ann\\report.docx" });
  await peerRow(refused, "desk-pc").locator("button", { hasText: "Send" }).click();
  await expectLastLog(refused, "couldn't send “report.docx” to desk-pc: device is not connected", "bad");
  assert.equal(await text(refused, "#toast"), "send failed: device is not connected");
  assert.equal(await isHidden(refused, "#transfers-section"), true);
  await closePage(refused);
});

test("offers queue up; Accept and Decline each answer exactly one", async () => {
  const page = await openPage(browser, {});
  assert.equal(await isHidden(page, "#file-offer-box"), true);
  await node(page, { type: "file_offered", transfer_id: "01".repeat(16), from: "desk-pc", name: "holiday.zip", size: 25165824 });
  await expectLastLog(page, "“holiday.zip” from desk-pc is waiting — accept or decline", "warn");
  await node(page, { type: "file_offered", transfer_id: "02".repeat(16), from: "attic-nuc", name: "b.pdf", size: 1536 });
  await node(page, { type: "file_offered", transfer_id: "03".repeat(16), from: "attic-nuc", name: "c.txt", size: 12 });
  assert.equal(await isHidden(page, "#file-offer-box"), false);
  assert.equal(await text(page, "#file-offer-note"), "desk-pc wants to send “holiday.zip” (24 MB). 2 more waiting.");

  await page.click("#file-offer-accept");
  await expectLastLog(page, "accepting “holiday.zip” from desk-pc…", "io");
  assert.deepEqual(await calls(page, "accept_file"), [{ transferId: "01".repeat(16) }]);
  assert.equal(await text(page, "#file-offer-note"), "attic-nuc wants to send “b.pdf” (1.5 KB). 1 more waiting.");

  // The sender withdrew the second offer before anyone answered it.
  await node(page, { type: "file_canceled", transfer_id: "02".repeat(16), reason: "canceled by sender" });
  assert.equal(await text(page, "#file-offer-note"), "attic-nuc wants to send “c.txt” (12 B).");

  await page.click("#file-offer-decline");
  await expectLastLog(page, "declined “c.txt” from attic-nuc", "warn");
  assert.deepEqual(await calls(page, "decline_file"), [{ transferId: "03".repeat(16) }]);
  assert.equal(await isHidden(page, "#file-offer-box"), true);
  await closePage(page);
});

test("byte sizes read as the offer banner shows them", async () => {
  const page = await openPage(browser, {});
  const cases = [
    [0, "0 B"], [1023, "1023 B"], [1024, "1.0 KB"], [1536, "1.5 KB"], [10240, "10 KB"], [1048575, "1024 KB"],
    [1048576, "1.0 MB"], [25165824, "24 MB"], [5 * 2 ** 30, "5.0 GB"], [2 ** 40, "1024 GB"],
  ];
  for (const [size, shown] of cases) {
    await node(page, { type: "file_offered", transfer_id: "ee".repeat(16), from: "d", name: "f", size });
    assert.equal(await text(page, "#file-offer-note"), `d wants to send “f” (${shown}).`, `size ${size}`);
    await page.click("#file-offer-decline");
  }
  await closePage(page);
});

test("drag and drop: the overlay, no device, one device for every file, several devices", async () => {
  const page = await openPage(browser, {});
  await emit(page, "drag-enter", { paths: ["/tmp/a.txt"] });
  assert.equal(await page.$eval("#drop-overlay", (e) => getComputedStyle(e).display), "flex");
  assert.equal(await text(page, "#drop-overlay"), "Drop to send to your connected device");
  await emit(page, "drag-leave", null);
  assert.equal(await page.$eval("#drop-overlay", (e) => getComputedStyle(e).display), "none");

  await emit(page, "drag-enter", null);
  await emit(page, "drag-drop", { paths: [] });
  assert.equal(await page.evaluate(() => document.body.classList.contains("dragging")), false);
  assert.equal(await page.$$eval("#log .row", (r) => r.length), 0, "an empty drop does nothing");

  await emit(page, "drag-drop", { paths: ["/tmp/a.txt"] });
  await expectLastLog(page, "dropped a file, but no device is connected", "warn");
  assert.equal(await text(page, "#toast"), "connect a device first");
  await closePage(page);

  const one = await openPage(browser, { peers: [["desk-pc", "known"], ["lab", "offline"]], connected: ["desk-pc"] });
  await emit(one, "drag-drop", { paths: ["/tmp/a.txt", "/tmp/b.png", "/tmp/c.zip"] });
  await waitForCall(one, "send_file");
  assert.deepEqual(await calls(one, "send_file"), [{ deviceId: "desk-pc", paths: ["/tmp/a.txt", "/tmp/b.png", "/tmp/c.zip"] }]);
  await one.waitForFunction(() => document.querySelectorAll("#transfers .xfer").length === 3);
  await expectLastLog(one, "sending 3 files to desk-pc…", "io");
  await closePage(one);

  const two = await openPage(browser, { peers: [["desk-pc", "known"], ["attic-nuc", "known"]], connected: ["desk-pc", "attic-nuc"] });
  await emit(two, "drag-drop", { paths: ["/tmp/a.txt", "/tmp/b.png", "/tmp/c.zip"] });
  await two.waitForSelector("#send-picker:not(.hidden)");
  assert.equal(await text(two, "#send-picker-file"), "Send 3 items to which device?");
  await two.click("#send-picker-devices button:has-text('attic-nuc')");
  await waitForCall(two, "send_file");
  assert.deepEqual(await calls(two, "send_file"), [{ deviceId: "attic-nuc", paths: ["/tmp/a.txt", "/tmp/b.png", "/tmp/c.zip"] }],
    "every dropped file goes to the device chosen");
  assert.equal(await isHidden(two, "#send-picker"), true);
  await closePage(two);
});

test("the device picker from a second start: empty path, empty list that fills, ways to close", async () => {
  const page = await openPage(browser, { peers: [["lab", "offline"]], connected: ["desk-pc", "attic-nuc"] });
  await emit(page, "send-file-request", "");
  assert.equal(await isHidden(page, "#send-picker"), true);

  await emit(page, "send-file-request", "/srv/share/very/deep/path/with-a-rather-long-name/report 2026.pdf");
  assert.equal(await isHidden(page, "#send-picker"), false);
  assert.equal(await text(page, "#send-picker-title"), "Send a file");
  assert.equal(await text(page, "#send-picker-devices"), "No device is connected yet — it will appear here the moment one connects.");
  await node(page, { type: "paired", device_id: "desk-pc", code: "1", status: "known" });
  await node(page, { type: "paired", device_id: "attic-nuc", code: "1", status: "known" });
  assert.deepEqual(await page.$$eval("#send-picker-devices button", (b) => b.map((x) => x.textContent)), ["desk-pc", "attic-nuc"]);

  await page.keyboard.press("Escape");
  assert.equal(await isHidden(page, "#send-picker"), true);
  await emit(page, "send-file-request", "/tmp/x.txt");
  await page.click("#send-picker-cancel");
  assert.equal(await isHidden(page, "#send-picker"), true);
  await emit(page, "send-file-request", "/tmp/y.txt");
  await page.mouse.click(5, 5); // the darkened area outside the card
  assert.equal(await isHidden(page, "#send-picker"), true);
  assert.deepEqual(await calls(page, "send_file"), [], "closing forgets the path");

  await emit(page, "send-file-request", "/tmp/z.txt");
  await page.click("#send-picker-devices button:has-text('desk-pc')");
  await expectLastLog(page, "sending “z.txt” to desk-pc…", "io");
  assert.deepEqual(await calls(page, "send_file"), [{ deviceId: "desk-pc", path: "/tmp/z.txt" }]);
  await closePage(page);
});
