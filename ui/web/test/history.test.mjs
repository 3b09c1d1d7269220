// The clip history: its rows, Clear, copy and paste, and the keyboard picker that the
// history shortcut arms where the program can paste back (this program: Super+Shift+V).
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser, openPage, closePage, calls, emit, text, isHidden, waitForCall } from "./harness.mjs";

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser.close(); });

const items = (n) => Array.from({ length: n }, (_, i) => ({ id: 100 - i, kind: "text", preview: `clip ${i + 1}`, bytes: 0 }));

// Rows as [number badge, icon, text, hint, selected].
const rows = (page) => page.$$eval("#history .hrow", (rs) => rs.map((r) => [
  r.querySelector(".num").textContent, r.querySelector(".icon").textContent, r.querySelector(".text").textContent,
  r.querySelector(".hint").textContent, r.classList.contains("sel"),
]));
const selected = (page) => page.$$eval("#history .hrow", (rs) => rs.findIndex((r) => r.classList.contains("sel")));
const pastedIds = async (page) => (await calls(page, "clip_history_paste")).map((a) => a.id);

async function openHistory(page) {
  const before = (await calls(page, "clip_history")).length;
  await emit(page, "open-history", null);
  await waitForCall(page, "clip_history", before + 1);
  await page.waitForFunction(() => true);
}

// Presses a key and reports whether the page suppressed its default handling.
async function press(page, key) {
  await page.evaluate(() => {
    window.__prevented = null;
    window.addEventListener("keydown", (e) => { window.__prevented = e.defaultPrevented; }, { once: true });
  });
  await page.keyboard.press(key);
  return page.evaluate(() => window.__prevented);
}

test("history rows: numbers, icons, image sizes, white space and the paste hint", async () => {
  const page = await openPage(browser, {
    history: [
      { id: 9, kind: "text", preview: "  first\n\tline   two  ", bytes: 0 },
      { id: 8, kind: "image", preview: "", bytes: 300 },
      { id: 7, kind: "image", preview: "", bytes: 48213 },
      { id: 6, kind: "text", preview: " \n\t ", bytes: 0 },
      ...items(8),
    ],
  });
  assert.equal(await text(page, "#history-count"), "12");
  assert.equal(await text(page, "#history-hotkey"), "Super+Shift+V");
  assert.equal(await text(page, "#history-lead-action"), "Click, use ↑/↓ + Enter, or press 1–9 to paste.");
  const got = await rows(page);
  assert.deepEqual(got.slice(0, 4), [
    ["1", "¶", "first line two", "paste", false],
    ["2", "🖼", "Image · 1 KB", "paste", false],
    ["3", "🖼", "Image · 47 KB", "paste", false],
    ["4", "¶", "(blank)", "paste", false],
  ]);
  assert.deepEqual(got.map((r) => r[0]), ["1", "2", "3", "4", "5", "6", "7", "8", "9", "", "", ""]);
  assert.equal(await page.$eval("#history .hrow:nth-child(2)", (r) => r.classList.contains("image")), true);
  await closePage(page);
});

test("an empty history shows its empty text and no count", async () => {
  const page = await openPage(browser, {});
  assert.equal(await text(page, "#history-count"), "");
  assert.equal(await text(page, "#history"), "Nothing yet — things you copy here (and on paired devices) show up in this list.");
  await closePage(page);
});

test("a history that cannot be loaded shows the empty text", async () => {
  const page = await openPage(browser, { fail: { clip_history: "Command clip_history not found" } });
  assert.equal(await text(page, "#history"), "Nothing yet — things you copy here (and on paired devices) show up in this list.");
  assert.equal(await isHidden(page, "#init-error"), true);
  await closePage(page);
});

test("Clear empties the history; history_updated reloads it", async () => {
  const page = await openPage(browser, { history: items(3) });
  await page.click("#history-clear");
  await waitForCall(page, "clip_history", 2);
  await page.waitForFunction(() => document.getElementById("history-count").textContent === "");
  assert.equal((await calls(page, "clip_history_clear")).length, 1);
  await page.evaluate(() => { window.__fake.state.history = [{ id: 200, kind: "text", preview: "fresh", bytes: 0 }]; });
  await emit(page, "node-event", { type: "history_updated" });
  await page.waitForFunction(() => document.getElementById("history-count").textContent === "1");
  assert.deepEqual((await rows(page)).map((r) => r[2]), ["fresh"]);
  await closePage(page);
});

test("the keyboard picker: arrows stop at the ends, Enter and digits paste, Escape hides", async () => {
  const page = await openPage(browser, { history: items(3) });
  assert.equal(await selected(page), -1);
  await openHistory(page);
  await page.waitForFunction(() => document.querySelector("#history .hrow.sel"));
  assert.equal(await selected(page), 0, "the first row is selected");

  assert.equal(await press(page, "ArrowDown"), true);
  assert.equal(await selected(page), 1);
  await press(page, "ArrowDown");
  await press(page, "ArrowDown");
  assert.equal(await selected(page), 2, "stops at the last row");
  await press(page, "ArrowUp");
  await press(page, "ArrowUp");
  assert.equal(await press(page, "ArrowUp"), true);
  assert.equal(await selected(page), 0, "stops at the first row");

  // Without accessibility access the item is only copied: the hint shows, the picker stays.
  await page.evaluate(() => { window.__fake.handlers.clip_history_paste = () => ({ copied: true, pasted: false, needs_permission: true }); });
  await press(page, "ArrowDown");
  assert.equal(await press(page, "Enter"), true);
  await waitForCall(page, "clip_history_paste");
  assert.deepEqual(await pastedIds(page), [99]);
  await page.waitForSelector("#ax-hint:not(.hidden)");
  // Off macOS the hint names what is missing and the keys to press by hand.
  assert.equal(await text(page, "#ax-hint"),
    "Copied — press Ctrl+V to paste. Pasting automatically needs the X server’s XTest extension or, on Wayland, " +
    "the compositor’s virtual keyboard, which this desktop doesn’t offer.");
  assert.deepEqual(await page.$$eval("#ax-hint b", (bs) => bs.map((b) => b.textContent)),
    ["Ctrl+V", "XTest extension", "virtual keyboard"]);
  assert.equal(await press(page, "3"), true);
  await waitForCall(page, "clip_history_paste", 2);
  assert.deepEqual(await pastedIds(page), [99, 98]);
  assert.equal(await press(page, "7"), false, "a digit without a row keeps its default");
  assert.deepEqual(await pastedIds(page), [99, 98]);

  assert.equal(await press(page, "Escape"), true);
  await waitForCall(page, "hide_main");
  // The picker is off now: keys do nothing.
  await press(page, "ArrowDown");
  await press(page, "1");
  assert.equal(await selected(page), 1);
  assert.deepEqual(await pastedIds(page), [99, 98]);

  // The next shortcut hides the hint again and selects the first row.
  await openHistory(page);
  await page.waitForSelector("#ax-hint.hidden", { state: "attached" });
  assert.equal(await selected(page), 0);
  await closePage(page);
});

test("a paste that reaches the other application ends the picker; Enter without a selection pastes the first row", async () => {
  const page = await openPage(browser, {});
  await openHistory(page); // empty: the picker is on with no selection
  await page.evaluate(() => { window.__fake.state.history = [100, 99].map((id) => ({ id, kind: "text", preview: `c${id}`, bytes: 0 })); });
  await emit(page, "node-event", { type: "history_updated" });
  await page.waitForFunction(() => document.querySelectorAll("#history .hrow").length === 2);
  assert.equal(await selected(page), -1);
  await page.evaluate(() => { window.__fake.handlers.clip_history_paste = ({ id }) => ({ copied: true, pasted: id === 100, needs_permission: false }); });
  await press(page, "Enter");
  await waitForCall(page, "clip_history_paste");
  assert.deepEqual(await pastedIds(page), [100]);
  await page.waitForFunction(() => true);
  await press(page, "2");
  await press(page, "ArrowDown");
  assert.deepEqual(await pastedIds(page), [100], "pasteMode ended with the successful paste");
  assert.equal(await selected(page), -1);
  assert.equal(await isHidden(page, "#ax-hint"), true);
  await closePage(page);
});

test("Up and Down from no selection both select the first row", async () => {
  for (const key of ["ArrowUp", "ArrowDown"]) {
    const page = await openPage(browser, {});
    await openHistory(page);
    await page.evaluate(() => { window.__fake.state.history = [{ id: 5, kind: "text", preview: "a", bytes: 0 }, { id: 4, kind: "text", preview: "b", bytes: 0 }]; });
    await emit(page, "node-event", { type: "history_updated" });
    await page.waitForFunction(() => document.querySelectorAll("#history .hrow").length === 2);
    await press(page, key);
    assert.equal(await selected(page), 0, key);
    await closePage(page);
  }
});

test("with an empty history the picker ignores arrows, Enter and digits, but Escape still hides", async () => {
  const page = await openPage(browser, {});
  await openHistory(page);
  for (const key of ["ArrowDown", "ArrowUp", "Enter", "1"]) await press(page, key);
  assert.equal(await press(page, "2"), false);
  assert.deepEqual(await calls(page, "clip_history_paste"), []);
  await press(page, "Escape");
  await waitForCall(page, "hide_main");
  await closePage(page);
});

test("keys typed into a field, and keys after the window lost focus, are left alone", async () => {
  const page = await openPage(browser, { history: items(3) });
  await openHistory(page);
  await page.click("#manual-btn");
  await page.focus("#manual-ip");
  assert.equal(await press(page, "1"), false);
  assert.equal(await press(page, "ArrowDown"), false);
  assert.equal(await page.inputValue("#manual-ip"), "1");
  assert.deepEqual(await calls(page, "clip_history_paste"), []);
  await page.evaluate(() => document.activeElement.blur());
  await page.evaluate(() => window.dispatchEvent(new Event("blur")));
  assert.equal(await press(page, "ArrowDown"), false);
  assert.equal(await selected(page), 0);
  await closePage(page);
});

test("a selection beyond the last row moves to the last row when the history shrinks", async () => {
  const page = await openPage(browser, { history: items(5) });
  await openHistory(page);
  for (let i = 0; i < 4; i++) await press(page, "ArrowDown");
  assert.equal(await selected(page), 4);
  await page.evaluate(() => { window.__fake.state.history = window.__fake.state.history.slice(0, 2); });
  await emit(page, "node-event", { type: "history_updated" });
  await page.waitForFunction(() => document.querySelectorAll("#history .hrow").length === 2);
  assert.equal(await selected(page), 1);
  await closePage(page);
});

test("clicking a row pastes it where the program can paste back", async () => {
  const page = await openPage(browser, { history: items(3) });
  await page.click("#history .hrow:nth-child(2)");
  await waitForCall(page, "clip_history_paste");
  assert.deepEqual(await pastedIds(page), [99]);
  assert.deepEqual(await calls(page, "clip_history_copy"), []);
  // An item that no longer exists: nothing happens.
  await page.evaluate(() => { window.__fake.state.history = []; });
  await page.click("#history .hrow:nth-child(1)");
  await waitForCall(page, "clip_history_paste", 2);
  assert.equal(await isHidden(page, "#ax-hint"), true);
  await closePage(page);
});

test("without paste-back the history copies on click and the shortcut arms no picker", async () => {
  const page = await openPage(browser, { history: items(3), platform: { hasPasteBack: false } }, { clock: true });
  assert.equal(await text(page, "#history-hotkey"), "Ctrl+Shift+V");
  assert.equal(await text(page, "#history-lead-action"), "Click any item to copy it again.");
  assert.deepEqual((await rows(page)).map((r) => r[3]), ["copy", "copy", "copy"]);
  await page.click("#history .hrow:nth-child(1)");
  await waitForCall(page, "clip_history_copy");
  assert.deepEqual(await calls(page, "clip_history_copy"), [{ id: 100 }]);
  await page.waitForSelector("#history .hrow.copied");
  assert.equal(await text(page, "#history .hrow:nth-child(1) .hint"), "copied ✓");
  await page.clock.runFor(1000);
  assert.equal(await text(page, "#history .hrow:nth-child(1) .hint"), "copied ✓");
  await page.clock.runFor(200);
  assert.equal(await text(page, "#history .hrow:nth-child(1) .hint"), "copy");
  assert.equal(await page.$$eval("#history .hrow.copied", (r) => r.length), 0);

  await page.evaluate(() => { window.__fake.handlers.clip_history_copy = () => false; });
  await page.click("#history .hrow:nth-child(2)");
  await waitForCall(page, "clip_history_copy", 2);
  assert.equal(await page.$$eval("#history .hrow.copied", (r) => r.length), 0);

  await openHistory(page);
  assert.equal(await selected(page), -1);
  await press(page, "Enter");
  await press(page, "Escape");
  assert.deepEqual(await calls(page, "clip_history_paste"), []);
  assert.deepEqual(await calls(page, "hide_main"), []);
  await closePage(page);
});

test("the page becoming visible again reloads the history", async () => {
  const page = await openPage(browser, { history: items(1) });
  await page.evaluate(() => { window.__fake.state.history = items2(); function items2() { return [{ id: 1, kind: "text", preview: "new", bytes: 0 }]; } });
  await page.evaluate(() => document.dispatchEvent(new Event("visibilitychange")));
  await waitForCall(page, "clip_history", 2);
  await page.waitForFunction(() => document.querySelector("#history .hrow .text").textContent === "new");
  await closePage(page);
});
