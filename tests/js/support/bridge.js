// Shared by the JavaScript tests: a private PulseAudio server with the two
// null sinks the C++ tests use ("SystemOutput" and "Speakers"), the bridge
// binary started against it with a clean environment, and free ports.
"use strict";
const { spawn, spawnSync } = require("node:child_process");
const fs = require("node:fs");
const net = require("node:net");
const os = require("node:os");
const path = require("node:path");

const SOURCE_DIR = process.env.BRIDGE_SOURCE_DIR || path.resolve(__dirname, "..", "..", "..");
const BINARY = process.env.BRIDGE_BINARY;
// The tests' data files: tests/data, or BRIDGE_TEST_DATA_DIR, a folder of the
// same layout.
const DATA_DIR = process.env.BRIDGE_TEST_DATA_DIR || path.join(SOURCE_DIR, "tests", "data");

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.on("error", reject);
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

function sleep(ms) {
  return new Promise((r) => setTimeout(r, ms));
}

function tempDir(tag) {
  return fs.mkdtempSync(path.join(os.tmpdir(), `bridge-${tag}-`));
}

// The null sinks of startPulse unless a test names its own: name, its
// description, and whether it becomes the default sink.
const TEST_SINKS = [
  { name: "sysout", description: "SystemOutput" },
  { name: "speakers", description: "Speakers", isDefault: true },
];

// Starts pulseaudio in a private directory with the given null sinks;
// resolves to { env, stop }.
async function startPulse(sinks = TEST_SINKS) {
  const dir = tempDir("pulse");
  const run = path.join(dir, "run");
  const home = path.join(dir, "home");
  fs.mkdirSync(run, { mode: 0o700 });
  fs.mkdirSync(home, { mode: 0o700 });
  const socket = path.join(dir, "native");
  const child = spawn("pulseaudio", [
    "--system=false", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit=yes",
    "--use-pid-file=no", `--log-target=file:${dir}/pulse.log`,
    "-L", `module-native-protocol-unix auth-anonymous=1 socket=${socket}`,
    ...sinks.flatMap((k) => ["-L", `module-null-sink sink_name=${k.name} rate=48000 ` +
                                   `sink_properties='device.description="${k.description}"'`]),
  ], { env: { ...process.env, XDG_RUNTIME_DIR: run, HOME: home }, stdio: "ignore" });
  const env = { PULSE_SERVER: `unix:${socket}`, XDG_RUNTIME_DIR: run, PULSE_RUNTIME_PATH: run };
  const stop = () => {
    try { child.kill("SIGTERM"); } catch (e) { /* gone */ }
    fs.rmSync(dir, { recursive: true, force: true });
  };
  process.on("exit", stop);
  for (let i = 0; i < 500; i++) {
    if (fs.existsSync(socket) &&
        spawnSync("pactl", ["info"], { env: { ...process.env, ...env } }).status === 0) {
      const byDefault = sinks.find((k) => k.isDefault);
      if (byDefault) spawnSync("pactl", ["set-default-sink", byDefault.name], { env: { ...process.env, ...env } });
      return { env, stop };
    }
    if (child.exitCode !== null) break;
    await sleep(10);
  }
  stop();
  throw new Error("could not start a private PulseAudio server");
}

// The variables a clean environment still passes on: the locale and the
// sanitizers' options (their suppressions included).
const PASSED_ON = ["LANG", "LC_ALL", "ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"];

function passedOn() {
  const env = {};
  for (const k of PASSED_ON) {
    if (process.env[k]) env[k] = process.env[k];
  }
  return env;
}

// Starts the bridge with only PATH, HOME, the variables passed on and the
// given variables, in the working directory cwd (else this one); collects its
// log lines, and in bridge.times the Date.now() at which each arrived.
// Resolves once a line containing waitFor appears.
async function startBridge(env, waitFor, timeoutMs = 20000, cwd = undefined) {
  if (!BINARY) throw new Error("BRIDGE_BINARY is not set");
  const child = spawn(BINARY, [], {
    cwd,
    env: { PATH: process.env.PATH, HOME: process.env.HOME || "/tmp", ...passedOn(), ...env },
    stdio: ["ignore", "pipe", "pipe"],
  });
  const bridge = { child, lines: [], times: [], exit: null };
  let partial = "";
  const onData = (d) => {
    partial += d.toString();
    const parts = partial.split("\n");
    partial = parts.pop();
    const now = Date.now();
    for (const line of parts) {
      bridge.lines.push(line);
      bridge.times.push(now);
    }
  };
  child.stdout.on("data", onData);
  child.stderr.on("data", onData);
  bridge.exited = new Promise((r) => child.on("exit", (code, sig) => r(code === null ? 128 : code)));
  process.on("exit", () => { try { child.kill("SIGKILL"); } catch (e) { /* gone */ } });
  bridge.waitLine = async (needle, ms = 10000) => {
    const end = Date.now() + ms;
    while (Date.now() < end) {
      if (bridge.lines.some((l) => l.includes(needle))) return true;
      await sleep(20);
    }
    return false;
  };
  bridge.log = () => bridge.lines.join("\n");
  bridge.stop = async () => {
    child.kill("SIGINT");
    return bridge.exited;
  };
  if (!(await bridge.waitLine(waitFor, timeoutMs))) {
    child.kill("SIGKILL");
    throw new Error(`bridge never logged "${waitFor}":\n${bridge.log()}`);
  }
  return bridge;
}

module.exports = { SOURCE_DIR, DATA_DIR, freePort, sleep, tempDir, passedOn, startPulse, startBridge };
