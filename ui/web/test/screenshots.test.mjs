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
    const icon = await page.$eval("#status-dot", (e) => getComputedStyle(e).backgroundImage);
    assert.match(icon, scheme === "dark" ? /brand-icon-dark\.png/ : /brand-icon-light\.png/);
    await page.waitForTimeout(2300); // the toast fades out
    await page.evaluate(() => window.scrollTo(0, 0));
    await page.screenshot({ path: join(artifactsDir(), `page-${scheme}.png`) });
    await page.screenshot({ path: join(artifactsDir(), `page-${scheme}-full.png`), fullPage: true });
    await page.click("#host-btn");
    await page.waitForSelector("#pair-box:not(.hidden)");
    await page.evaluate(() => window.__fake.emit("send-file-request", "/home/ann/Documents/a rather long folder name/with/many/levels/report-final-v3.pdf"));
    await page.screenshot({ path: join(artifactsDir(), `page-${scheme}-picker.png`) });
    await closePage(page);
  });
}

test("switching the appearance while the page is open switches colours and the brand icon", async () => {
  const page = await openPage(browser, world, { colorScheme: "light" });
  await page.emulateMedia({ colorScheme: "dark" });
  assert.equal(await page.evaluate(() => getComputedStyle(document.body).backgroundColor), "rgb(12, 23, 38)");
  assert.match(await page.$eval("#status-dot", (e) => getComputedStyle(e).backgroundImage), /brand-icon-dark\.png/);
  await page.emulateMedia({ colorScheme: "light" });
  assert.match(await page.$eval("#status-dot", (e) => getComputedStyle(e).backgroundImage), /brand-icon-light\.png/);
  await closePage(page);
});
