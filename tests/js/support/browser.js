// Shared by the browser tests: Debian's chromium, headless, driven by
// playwright-core (from .deps/node_modules through NODE_PATH), and what the
// page shows.
"use strict";
const assert = require("node:assert");
const fs = require("node:fs");
const path = require("node:path");

const CHROMIUM = "/usr/bin/chromium";

// Puts a stand-in xdg-open into binDir (to go first on PATH) that appends
// its arguments, as one line, to the file whose name it returns; it starts
// no browser.
function recordingXdgOpen(binDir) {
  const record = path.join(binDir, "xdg-open.args");
  fs.writeFileSync(path.join(binDir, "xdg-open"), `#!/bin/sh\nprintf '%s\\n' "$*" >> '${record}'\nexit 0\n`,
                   { mode: 0o755 });
  return record;
}

// Resolves to a persistent browser context with its profile in profileDir.
async function launchChromium(profileDir) {
  assert.ok(fs.existsSync(CHROMIUM), `Debian's chromium is missing (scripts/setup.sh installs it): ${CHROMIUM}`);
  let chromium;
  try {
    ({ chromium } = require("playwright-core"));
  } catch (e) {
    assert.fail("playwright-core is not in NODE_PATH (scripts/setup.sh unpacks it into .deps/node_modules): " +
                e.message);
  }
  return chromium.launchPersistentContext(profileDir, {
    executablePath: CHROMIUM,
    headless: true,
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
           "--disable-background-networking", "--disable-component-update", "--disable-sync"],
    viewport: { width: 900, height: 600 },
  });
}

// Waits until the page shows the state ("running" or "stopped") with the one
// button that fits it enabled (both stay disabled until the page has re-read
// the state after a click).
function settled(page, state, ms) {
  return page.waitForFunction((want) => {
    const el = (id) => document.getElementById(id);
    return el("state").textContent === want && el("start").disabled === (want === "running") &&
           el("stop").disabled === (want === "stopped");
  }, state, { timeout: ms });
}

// The level meter, 0 to 100.
async function meterLevel(page) {
  return Number(await page.getAttribute("#meter", "aria-valuenow"));
}

module.exports = { CHROMIUM, recordingXdgOpen, launchChromium, settled, meterLevel };
