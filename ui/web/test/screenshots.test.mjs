// The main window at 480 × 660 in the light and the dark appearance, with devices in
// several states, a transfer, an offer, the history and the log filled in. The PNGs go
// to test-artifacts/ at the top of the repository for a person to look at.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { launchBrowser, openPage, closePage, node, artifactsDir } from "./harness.mjs";

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser.close(); });

const world = {
  info: { device_id: "studio-mac", public_key: "3fa9c2d17e0b5a44", local_ip: "192.168.1.40", version: "0.2.0" },
  peers: [["desk-pc", "known"], ["attic-nuc", "offline"], ["lab-box", "available"]],
  connected: ["desk-pc"],
  history: [
    { id: 7, kind: "text", preview: "https://intranet.example/wiki/Quarterly_Planning", bytes: 0 },
    { id: 6, kind: "image", preview: "", bytes: 48213 },
    { id: 5, kind: "text", preview: "  meeting moved to\n\n 3 pm  ", bytes: 0 },
  ],
};

async function fill(page) {
  await node(page, { type: "listening", device_id: "studio-mac", public_key: "3fa9c2d17e0b5a44", port: 47653 });
  await node(page, { type: "connecting", device_id: "kitchen-ipad" });
  await node(page, { type: "file_progress", transfer_id: "a".repeat(32), direction: "recv", transferred: 734003, total: 1468006 });
  await node(page, { type: "file_offered", transfer_id: "b".repeat(32), from: "desk-pc", name: "holiday-photos.zip", size: 25165824 });
  await node(page, { type: "clip_applied", from: "desk-pc", kind: "text" });
  await page.click("#activity summary");
}

for (const scheme of ["light", "dark"]) {
  test(`the main window in the ${scheme} appearance`, async () => {
    const page = await openPage(browser, world, { colorScheme: scheme, reducedMotion: "reduce" });
    await fill(page);
    const bg = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    assert.equal(bg, scheme === "dark" ? "rgb(12, 23, 38)" : "rgb(243, 245, 248)");
    const icon = await page.$eval("#status-dot", (e) => getComputedStyle(e, "::after").backgroundImage);
    assert.match(icon, scheme === "dark" ? /brand-icon-dark\.png/ : /brand-icon-light\.png/);
    await page.waitForTimeout(2300); // the toast fades out
    await page.evaluate(() => window.scrollTo(0, 0));
    await page.screenshot({ path: join(artifactsDir(), `page-${scheme}.png`) });
    await page.screenshot({ path: join(artifactsDir(), `page-${scheme}-full.png`), fullPage: true });
    await page.click("#host-btn");
    await page.waitForSelector("#pair-box:not(.hidden)");
    await page.evaluate(() => window.__fake.emit("send-file-request", "/home/ann/Documents/a rather long folder name/with/many/levels/report-final-v3.pdf"));
    await page.screenshot({ path: join(artifactsDir(), `page-${scheme}-picker.png`) });
    await page.click("#send-picker-cancel");
    await node(page, { type: "trust_conflict", device_id: "attic-nuc" });
    await page.click("#peers .peer.available button");
    await page.keyboard.type("48");
    await page.screenshot({ path: join(artifactsDir(), `page-${scheme}-pairing.png`), fullPage: true });
    await page.click("#manual-btn");
    await page.screenshot({ path: join(artifactsDir(), `page-${scheme}-manual.png`) });
    await closePage(page);
  });
}

test("switching the appearance while the page is open switches colours and the brand icon", async () => {
  const page = await openPage(browser, world, { colorScheme: "light" });
  await page.emulateMedia({ colorScheme: "dark" });
  assert.equal(await page.evaluate(() => getComputedStyle(document.body).backgroundColor), "rgb(12, 23, 38)");
  assert.match(await page.$eval("#status-dot", (e) => getComputedStyle(e, "::after").backgroundImage), /brand-icon-dark\.png/);
  await page.emulateMedia({ colorScheme: "light" });
  assert.match(await page.$eval("#status-dot", (e) => getComputedStyle(e, "::after").backgroundImage), /brand-icon-light\.png/);
  await closePage(page);
});

test("the live brand icon glows through a gradient behind it, never a filter on the glyph", async () => {
  // The desktop web view draws a filter's whole box, so a drop shadow shows as a square.
  const page = await openPage(browser, {}, { reducedMotion: "reduce" });
  const look = () => page.$eval("#status-dot", (e) => ({
    live: e.classList.contains("live"),
    filters: [getComputedStyle(e).filter, getComputedStyle(e, "::before").filter, getComputedStyle(e, "::after").filter],
    glow: getComputedStyle(e, "::before").opacity,
  }));
  assert.deepEqual(await look(), { live: false, filters: ["none", "none", "none"], glow: "0" });
  await node(page, { type: "listening", device_id: "studio-mac", public_key: "3fa9c2d17e0b5a44", port: 47653 });
  await node(page, { type: "paired", device_id: "desk-pc", code: "1", status: "known" });
  await page.waitForFunction(() => getComputedStyle(document.getElementById("status-dot"), "::before").opacity === "1");
  assert.deepEqual(await look(), { live: true, filters: ["none", "none", "none"], glow: "1" });
  await closePage(page);
});

test("with reduced motion nothing animates; without it every animation ends within a few seconds", async () => {
  const anims = async (page) => page.evaluate(() => {
    const a = (sel) => getComputedStyle(document.querySelector(sel)).animationName;
    return {
      pillSun: a("#status-sun"),
      busySun: document.querySelector(".pill.busy .sun") ? a(".pill.busy .sun") : "n/a",
      spinner: a("#peers .spinner"),
      connecting: a("#peers .peer.connecting .sun"),
      flash: a("#peers .peer.flash"),
    };
  });
  // The longest any running animation lasts, in ms (Infinity for an endless one).
  const longest = (page) => page.evaluate(() =>
    Math.max(0, ...document.getAnimations().map((x) => x.effect.getComputedTiming().activeDuration)));
  const setUp = async (page) => {
    await node(page, { type: "connecting", device_id: "kitchen-ipad" });
    await node(page, { type: "clip_broadcast", kind: "text" });
  };
  const moving = await openPage(browser, world);
  await setUp(moving);
  assert.deepEqual(await anims(moving), { pillSun: "dawn", busySun: "n/a", spinner: "spin", connecting: "busy-pulse", flash: "flash" });
  assert.ok(await longest(moving) <= 12000, `an animation runs ${await longest(moving)} ms`);
  await node(moving, { type: "disconnected", device_id: "desk-pc" });
  assert.equal(await moving.$eval(".pill.busy .sun", (s) => getComputedStyle(s).animationName), "busy-pulse");
  assert.ok(await longest(moving) <= 12000, `an animation runs ${await longest(moving)} ms while searching`);
  await closePage(moving);

  const still = await openPage(browser, world, { reducedMotion: "reduce" });
  await setUp(still);
  assert.deepEqual(await anims(still), { pillSun: "none", busySun: "n/a", spinner: "none", connecting: "none", flash: "none" });
  await node(still, { type: "disconnected", device_id: "desk-pc" });
  assert.equal(await still.$eval(".pill.busy .sun", (s) => getComputedStyle(s).animationName), "none");
  assert.equal(await still.evaluate(() => document.getAnimations().length), 0);
  await closePage(still);
});

test("long names are cut with an ellipsis on one line; a long path in the picker wraps", async () => {
  const long = "a-very-long-device-name-that-goes-on-and-on-well-past-the-width-of-the-window.local";
  const page = await openPage(browser, { ...world, info: { ...world.info, device_id: long }, peers: [[long, "known"]], connected: [long] });
  for (const sel of ["#device-id", "#peers .peer .name"]) {
    const m = await page.$eval(sel, (e) => ({ over: e.scrollWidth > e.clientWidth, ws: getComputedStyle(e).whiteSpace, to: getComputedStyle(e).textOverflow, h: e.getBoundingClientRect().height }));
    assert.equal(m.over, true, sel);
    assert.equal(m.ws, "nowrap", sel);
    assert.equal(m.to, "ellipsis", sel);
  }
  await node(page, { type: "file_progress", transfer_id: "c".repeat(32), direction: "recv", transferred: 1, total: 2 });
  await node(page, { type: "file_received", transfer_id: "c".repeat(32), name: long + ".tar.gz", from: long, path: "/x" });
  assert.equal(await page.$eval("#transfers .xfer .name", (e) => e.scrollWidth > e.clientWidth && getComputedStyle(e).textOverflow === "ellipsis"), true);
  // Nothing overflows the 480-pixel window sideways.
  assert.equal(await page.evaluate(() => document.documentElement.scrollWidth), 480);
  await page.evaluate((p) => window.__fake.emit("send-file-request", p), "/" + "segment".repeat(30) + "/" + long);
  const sub = await page.$eval("#send-picker-file", (e) => ({ w: e.scrollWidth <= e.clientWidth, h: e.getBoundingClientRect().height }));
  assert.equal(sub.w, true);
  assert.ok(sub.h > 20, "the subtitle wraps onto several lines");
  await closePage(page);
});

test("the page loads only its own files", async () => {
  const context = await browser.newContext({ viewport: { width: 480, height: 660 } });
  const page = await context.newPage();
  const urls = [];
  page.on("request", (r) => urls.push(r.url()));
  await page.goto(new URL("../index.html", import.meta.url).href);
  await page.waitForLoadState("load");
  await page.emulateMedia({ colorScheme: "dark" });
  await page.evaluate(() => getComputedStyle(document.getElementById("status-dot")).backgroundImage);
  await page.waitForTimeout(200);
  const names = [...new Set(urls.map((u) => new URL(u).protocol + new URL(u).pathname.split("/").pop()))].sort();
  assert.deepEqual(names.filter((n) => !n.startsWith("file:")), []);
  assert.ok(names.includes("file:app.js") && names.includes("file:brand-icon-light.png"), names.join(" "));
  await context.close();
});
