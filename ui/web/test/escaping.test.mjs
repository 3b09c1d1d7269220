// Text that other devices choose (device ids, file names, clip previews, error texts)
// reaches the page as text only: it never becomes markup, never runs, and rows keyed by
// such ids still work.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser, openPage, closePage, calls, node, emit, text, expectLastLog, waitForCall } from "./harness.mjs";

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser.close(); });

const HOSTILE = [
  "<script>window.__pwned=1</script>",
  "<img src=x onerror=\"window.__pwned=2\">",
  "pc\" onmouseover=\"window.__pwned=3",
  "R&D &amp; lab's \"box\"",
  "two\nlines\r\nid",
  "x'] , #peers [data-device-id='",
];

async function noInjection(page) {
  const r = await page.evaluate(() => ({
    pwned: window.__pwned,
    scripts: document.scripts.length,
    imgs: document.querySelectorAll("img").length,
    handlers: [...document.querySelectorAll("*")].filter((e) => [...e.attributes].some((a) => a.name.startsWith("on"))).length,
  }));
  assert.deepEqual(r, { pwned: undefined, scripts: 1, imgs: 0, handlers: 0 });
}

test("hostile device ids render as text in rows, banners, log lines and toasts, and still work", async () => {
  const page = await openPage(browser, { connected: HOSTILE, nearby: Object.fromEntries(HOSTILE.map((id) => [id, "731904"])) });
  for (const id of HOSTILE) await node(page, { type: "discovered", device_id: id });
  const names = await page.$$eval("#peers .peer .name", (n) => n.map((x) => x.textContent));
  assert.deepEqual(names, HOSTILE);
  const stored = await page.$$eval("#peers .peer", (n) => n.map((x) => x.dataset.deviceId));
  assert.deepEqual(stored, HOSTILE);
  const logs = await page.$$eval("#log .row", (r) => r.map((x) => x.textContent));
  assert.deepEqual(logs, HOSTILE.map((id) => `· found '${id}' nearby`));

  // Pairing by code works for every id: the inline field is found and the id goes out unchanged.
  for (const id of HOSTILE) {
    await page.evaluate((i) => {
      const row = [...document.querySelectorAll("#peers .peer")].find((r) => r.dataset.deviceId === i);
      row.querySelector("button").click();
    }, id);
    const focused = await page.evaluate(() => document.activeElement.id);
    assert.equal(focused, "pin-" + id);
    await page.keyboard.type("731904");
    await page.keyboard.press("Enter");
    await expectLastLog(page, `paired with ${id} ✓`, "good");
  }
  assert.deepEqual((await calls(page, "join_pairing")).map((c) => c.deviceId), HOSTILE);

  // Every row flashes by its stored id.
  await node(page, { type: "clip_broadcast", kind: "text" });
  assert.equal(await page.$$eval("#peers .peer.flash", (r) => r.length), HOSTILE.length);
  await node(page, { type: "clip_applied", from: HOSTILE[3], kind: "image" });
  assert.equal(await text(page, "#toast"), `← got image from ${HOSTILE[3]}`);

  // The tooltips carry the id as attribute text.
  const title = await page.$eval("#peers .peer.known button", (b) => b.getAttribute("title"));
  assert.equal(title, `Send a file to ${HOSTILE[0]}`);

  await node(page, { type: "trust_conflict", device_id: HOSTILE[1] });
  assert.match(await text(page, "#sync-error-note"), /^“<img src=x onerror="window.__pwned=2">” was reinstalled/);
  await noInjection(page);
  await closePage(page);
});

test("hostile file names, paths and reasons stay text in offers, transfers, the picker and the log", async () => {
  const id = HOSTILE[3];
  const name = "<b>bold</b> & \"q\".txt";
  const page = await openPage(browser, { peers: [[id, "known"]], connected: [id] });
  await node(page, { type: "file_offered", transfer_id: "01".repeat(16), from: id, name, size: 10 });
  assert.equal(await text(page, "#file-offer-note"), `${id} wants to send “${name}” (10 B).`);
  await node(page, { type: "file_progress", transfer_id: "02".repeat(16), direction: "recv", transferred: 1, total: 2 });
  await node(page, { type: "file_received", transfer_id: "02".repeat(16), name, from: id, path: `/home/a/<i>${name}` });
  await expectLastLog(page, `received “${name}” from ${id} → /home/a/<i>${name}`, "good");
  await node(page, { type: "file_canceled", transfer_id: "03".repeat(16), reason: "<script>window.__pwned=9</script>\nsecond line" });
  const names = await page.$$eval("#transfers .xfer .name", (n) => n.map((x) => x.textContent));
  assert.deepEqual(names, ["file", name]);
  assert.equal(await text(page, "#transfers .xfer.canceled .status"), "<script>window.__pwned=9</script>\nsecond line");

  const leaf = "<u>x</u> & \"q\"\n.txt".replaceAll("/", "");
  await emit(page, "send-file-request", `/tmp/<svg onload="window.__pwned=4">/${leaf}`);
  assert.equal(await text(page, "#send-picker-file"), `Send “${leaf}” to which device?`);
  assert.deepEqual(await page.$$eval("#send-picker-devices button", (b) => b.map((x) => x.textContent)), [id]);
  await page.click("#send-picker-devices button");
  await waitForCall(page, "send_file");
  assert.deepEqual(await calls(page, "send_file"), [{ deviceId: id, path: `/tmp/<svg onload="window.__pwned=4">/${leaf}` }]);

  await node(page, { type: "error", message: "handshake failed: <iframe src=javascript:window.__pwned=5>" });
  await expectLastLog(page, "error: handshake failed: <iframe src=javascript:window.__pwned=5>", "bad");
  await page.evaluate(() => { window.__fake.handlers.add_peer_manual = () => Promise.reject("can't resolve '<b>x</b>': failed\nlookup"); });
  await page.click("#manual-btn");
  await page.fill("#manual-ip", "<b>x</b>");
  await page.fill("#manual-pin", "1234");
  await page.click("#manual-add");
  await expectLastLog(page, "could not pair with <b>x</b>: can't resolve '<b>x</b>': failed\nlookup", "bad");
  await noInjection(page);
  assert.equal(await page.$$eval("#log b, #log iframe, main iframe, main svg", (e) => e.length), 0);
  await closePage(page);
});

test("hostile clip previews and update notes stay text", async () => {
  const page = await openPage(browser, {
    history: [
      { id: 3, kind: "text", preview: "<script>window.__pwned=6</script>", bytes: 0 },
      { id: 2, kind: "text", preview: "a & b\n<img src=x onerror=\"window.__pwned=7\">", bytes: 0 },
    ],
    update: { version: "<b>9</b>", body: "<img src=x onerror=\"window.__pwned=8\"> notes" },
  }, { clock: true });
  const texts = await page.$$eval("#history .hrow .text", (t) => t.map((x) => x.textContent));
  assert.deepEqual(texts, ["<script>window.__pwned=6</script>", "a & b <img src=x onerror=\"window.__pwned=7\">"]);
  await page.clock.runFor(4000);
  await page.waitForSelector("#update-box:not(.hidden)");
  assert.equal(await text(page, "#update-title"), "Update <b>9</b> available");
  assert.equal(await text(page, "#update-note"), "<img src=x onerror=\"window.__pwned=8\"> notes");
  await noInjection(page);
  await closePage(page);
});

test("a failing phase whose error holds markup shows it as text", async () => {
  const page = await openPage(browser, { fail: { get_info: "<img src=x onerror=\"window.__pwned=10\">" } });
  await page.waitForSelector("#init-error:not(.hidden)");
  assert.match(await text(page, "#init-error-note"), /device info: <img src=x onerror="window.__pwned=10">$/);
  await noInjection(page);
  await closePage(page);
});

test("a very long device id is shown shortened everywhere, and its row, commands and timers keep the whole id", async () => {
  const long = "m".repeat(60000);
  const other = "n".repeat(200);
  const short = "m".repeat(63) + "…";
  const page = await openPage(browser, { peers: [[long, "known"]], connected: [long] });
  const name = await page.$eval("#peers .peer .name", (n) => ({ text: n.textContent, title: n.getAttribute("title") }));
  assert.deepEqual(name, { text: short, title: short });
  assert.equal(await page.$eval("#peers .peer", (r) => r.dataset.deviceId.length), 60000);
  assert.equal(await page.$eval("#peers .peer.known button", (b) => b.getAttribute("title")), `Send a file to ${short}`);

  await node(page, { type: "clip_applied", from: long, kind: "text" });
  await expectLastLog(page, `← received text from '${short}'`, "io");
  assert.equal(await text(page, "#toast"), `← got text from ${short}`);
  assert.equal(await page.$$eval("#peers .peer.flash", (r) => r.length), 1);
  await node(page, { type: "group_updated", added: [other, "ok"] });
  await expectLastLog(page, `+ ${"n".repeat(63)}…, ok joined the group`, "good");
  await node(page, { type: "file_offered", transfer_id: "01".repeat(16), from: long, name: "a.txt", size: 10 });
  assert.equal(await text(page, "#file-offer-note"), `${short} wants to send “a.txt” (10 B).`);

  await emit(page, "send-file-request", "/tmp/a.txt");
  assert.deepEqual(await page.$$eval("#send-picker-devices button", (b) => b.map((x) => x.textContent)), [short]);
  await page.click("#send-picker-devices button");
  await waitForCall(page, "send_file");
  assert.equal((await calls(page, "send_file"))[0].deviceId, long);

  await node(page, { type: "trust_conflict", device_id: long });
  assert.match(await text(page, "#sync-error-note"), new RegExp(`^“${short}” was reinstalled`));
  await expectLastLog(page, `refused '${short}': key mismatch (re-pair needed)`, "bad");
  // An id of many characters outside the basic plane is cut between characters.
  const wide = "😀".repeat(100);
  await node(page, { type: "discovered", device_id: wide });
  await expectLastLog(page, `· found '${"😀".repeat(63)}…' nearby`);
  await closePage(page);
});
