// Renders icons/brand-icon.svg into the two 96 × 96 RGBA brand icons of the page, in the
// same Debian chromium the page tests use: node tools/render-icons.mjs (from ui/web).
import { readFileSync, writeFileSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const web = resolve(dirname(fileURLToPath(import.meta.url)), "..");
const svg = readFileSync(join(web, "icons/brand-icon.svg"), "utf8");
const variants = [
  { file: "brand-icon-light.png", mark: "#0f2741" },
  { file: "brand-icon-dark.png", mark: "#f4f1ea" },
];

const browser = await chromium.launch({
  executablePath: process.env.MF_CHROMIUM || "/usr/bin/chromium",
  args: ["--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking",
    "--disable-component-update", "--disable-sync"],
});
try {
  const page = await browser.newPage({ viewport: { width: 96, height: 96 }, deviceScaleFactor: 1 });
  for (const { file, mark } of variants) {
    await page.setContent(`<!doctype html><html><body style="margin:0;background:transparent">
      <div style="--mark:${mark};width:96px;height:96px;line-height:0">${svg}</div></body></html>`);
    const png = await page.screenshot({ omitBackground: true, clip: { x: 0, y: 0, width: 96, height: 96 } });
    writeFileSync(join(web, file), png);
    console.log(`${file}: ${png.length} bytes`);
  }
} finally {
  await browser.close();
}
