// Shared by the tests that run scripts/run.sh as a user would: the script in
// a process group of its own (as a terminal starts a command), its output as
// lines, the processes it leaves, and bounded waits.
"use strict";
const assert = require("node:assert");
const fs = require("node:fs");
const net = require("node:net");
const path = require("node:path");
const { spawn } = require("node:child_process");
const { SOURCE_DIR, sleep, tempDir, passedOn } = require("./bridge");
const { recordingXdgOpen } = require("./browser");

const BINARY = process.env.BRIDGE_BINARY;

function portFree(port) {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.once("error", () => resolve(false));
    s.listen(port, "127.0.0.1", () => s.close(() => resolve(true)));
  });
}

// Process ids of every pulseaudio whose command line mentions dir.
function pulseaudioUnder(dir) {
  const found = [];
  for (const name of fs.readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    let argv;
    try {
      argv = fs.readFileSync(`/proc/${name}/cmdline`, "utf8").split("\0");
    } catch (e) {
      continue;
    }
    if (path.basename(argv[0]) === "pulseaudio" && argv.some((a) => a.includes(dir))) {
      found.push(Number(name));
    }
  }
  return found;
}

// Collects the lines written on the given streams, into one list.
function collectLines(...streams) {
  const lines = [];
  for (const stream of streams) {
    let partial = "";
    stream.on("data", (d) => {
      partial += d.toString();
      const parts = partial.split("\n");
      partial = parts.pop();
      lines.push(...parts);
    });
  }
  return lines;
}

function exitOf(child) {
  return new Promise((resolve) => {
    if (child.exitCode !== null || child.signalCode !== null) {
      resolve({ code: child.exitCode, signal: child.signalCode });
    } else {
      child.once("exit", (code, signal) => resolve({ code, signal }));
    }
  });
}

async function within(promise, ms, what) {
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`timed out after ${ms} ms: ${what}`)), ms);
  });
  try {
    return await Promise.race([promise, timeout]);
  } finally {
    clearTimeout(timer);
  }
}

// A view of the checkout whose build/ is the directory of the bridge under
// test; run.sh and setup.sh find everything else through it.
function checkoutView(dir) {
  fs.mkdirSync(path.join(dir, "scripts"), { recursive: true });
  for (const f of ["scripts/run.sh", "scripts/setup.sh", "scripts/route_helper", ".deps", "webui", "models"]) {
    fs.symlinkSync(path.join(SOURCE_DIR, f), path.join(dir, f));
  }
  fs.symlinkSync(path.dirname(BINARY), path.join(dir, "build"));
  return dir;
}

function runsFromCheckout() {
  const own = path.join(SOURCE_DIR, "build", "bridge");
  return fs.existsSync(own) && fs.realpathSync(own) === fs.realpathSync(BINARY);
}

// A user's clean session for run.sh, in a new temporary directory tmp: bin/
// first on PATH (with the xdg-open stand-in that records the page's address
// in openedFile), home/ (HOME), run/ (XDG_RUNTIME_DIR), tmp/ (run.sh's
// TMPDIR, tmpForRun). env holds these, PATH and the variables passed on: no
// sound server, no display, no capture or model choice. root is the checkout
// itself or a view of it (see the top of test_desktop_session.js).
function userSession(tag) {
  const tmp = tempDir(tag);
  const fakeBin = path.join(tmp, "bin");
  const home = path.join(tmp, "home");
  const runtime = path.join(tmp, "run");
  const tmpForRun = path.join(tmp, "tmp");
  for (const d of [fakeBin, path.join(home, ".config", "pulse"), runtime, tmpForRun]) {
    fs.mkdirSync(d, { recursive: true, mode: 0o700 });
  }
  // Without a server a non-root libpulse client would spawn one in this HOME.
  fs.writeFileSync(path.join(home, ".config", "pulse", "client.conf"), "autospawn = no\n");
  const openedFile = recordingXdgOpen(fakeBin);
  const fromCheckout = runsFromCheckout();
  const root = fromCheckout ? SOURCE_DIR : checkoutView(path.join(tmp, "checkout"));
  const env = { PATH: `${fakeBin}:${process.env.PATH}`, HOME: home, XDG_RUNTIME_DIR: runtime,
                TMPDIR: tmpForRun, ...passedOn() };
  if (!fromCheckout) env.BRIDGE_SETUP_NO_BUILD = "1";
  return { tmp, home, runtime, tmpForRun, openedFile, fromCheckout, root, env };
}

// Starts scripts/run.sh from root with exactly env, detached: its own process
// group, which the signals of the tests' "terminal" address. The returned
// record collects its output lines; waitLine(re, ms, what) resolves to the
// match of the first line matching re and fails when run.sh ends first or
// the time is up; forget() kills the group and every pulseaudio under dir.
function startRunScript(root, env, dir) {
  const child = spawn(path.join(root, "scripts", "run.sh"), [], {
    cwd: root, env, detached: true, stdio: ["ignore", "pipe", "pipe"],
  });
  const lines = collectLines(child.stdout, child.stderr);
  const run = { child, lines, exited: exitOf(child) };
  run.log = () => lines.join("\n");
  run.running = () => child.exitCode === null && child.signalCode === null;
  run.waitLine = async (re, ms, what) => {
    const end = Date.now() + ms;
    for (;;) {
      for (const l of lines) {
        const m = re.exec(l);
        if (m) return m;
      }
      if (!run.running()) assert.fail(`run.sh ended (${child.exitCode ?? child.signalCode}) before ${what}:\n${run.log()}`);
      if (Date.now() > end) assert.fail(`timed out waiting for ${what}:\n${run.log()}`);
      await sleep(20);
    }
  };
  run.forget = () => {
    try { process.kill(-child.pid, "SIGKILL"); } catch (e) { /* gone */ }
    for (const pid of pulseaudioUnder(dir)) {
      try { process.kill(pid, "SIGKILL"); } catch (e) { /* gone */ }
    }
  };
  process.on("exit", run.forget);
  return run;
}

module.exports = { BINARY, portFree, pulseaudioUnder, collectLines, exitOf, within, userSession, startRunScript };
