// Shared by the tests that record what the bridge plays: WAV reading, and a
// window-by-window comparison of a recording with versions of the speech
// that was played.
"use strict";
const assert = require("node:assert");
const fs = require("node:fs");
const { spawn } = require("node:child_process");
const { sleep } = require("./bridge");
const { collectLines, exitOf, within } = require("./run_script");

// 16-bit mono PCM samples of a WAV file, as floats in [-1, 1).
function readWavMono16(file) {
  const b = fs.readFileSync(file);
  assert.strictEqual(b.toString("ascii", 0, 4), "RIFF", `${file} is not a WAV file`);
  let off = 12;
  let fmt = null;
  while (off + 8 <= b.length) {
    const id = b.toString("ascii", off, off + 4);
    const size = b.readUInt32LE(off + 4);
    if (id === "fmt ") {
      fmt = { format: b.readUInt16LE(off + 8), channels: b.readUInt16LE(off + 10),
              rate: b.readUInt32LE(off + 12), bits: b.readUInt16LE(off + 22) };
    } else if (id === "data") {
      assert.deepStrictEqual(fmt, { format: 1, channels: 1, rate: 16000, bits: 16 }, file);
      return pcmToFloat(b.subarray(off + 8, off + 8 + size));
    }
    off += 8 + size + (size & 1);
  }
  throw new Error(`${file} has no data chunk`);
}

function pcmToFloat(buf) {
  const n = Math.floor(buf.length / 2);
  const out = new Float64Array(n);
  for (let i = 0; i < n; i++) out[i] = buf.readInt16LE(2 * i) / 32768;
  return out;
}

// In-place radix-2 FFT; re.length is a power of two.
function fft(re, im, inverse) {
  const n = re.length;
  for (let i = 1, j = 0; i < n; i++) {
    let bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) {
      [re[i], re[j]] = [re[j], re[i]];
      [im[i], im[j]] = [im[j], im[i]];
    }
  }
  for (let len = 2; len <= n; len <<= 1) {
    const ang = (inverse ? 2 : -2) * Math.PI / len;
    const wr = Math.cos(ang);
    const wi = Math.sin(ang);
    for (let i = 0; i < n; i += len) {
      let cr = 1;
      let ci = 0;
      for (let k = 0; k < len / 2; k++) {
        const a = i + k;
        const b = a + len / 2;
        const tr = re[b] * cr - im[b] * ci;
        const ti = re[b] * ci + im[b] * cr;
        re[b] = re[a] - tr;
        im[b] = im[a] - ti;
        re[a] += tr;
        im[a] += ti;
        const nr = cr * wr - ci * wi;
        ci = cr * wi + ci * wr;
        cr = nr;
      }
    }
  }
}

// Cross-correlation against one recording: match(signal) finds the lag L
// (recording[n + L] ~ signal[n]) where it peaks, over every full or partial
// overlap, and the Pearson correlation there.
function matcher(recording, longest) {
  let n = 1;
  while (n < recording.length + longest) n <<= 1;
  const rr = new Float64Array(n);
  const ri = new Float64Array(n);
  rr.set(recording);
  fft(rr, ri, false);
  return (signal) => {
    const br = new Float64Array(n);
    const bi = new Float64Array(n);
    br.set(signal);
    fft(br, bi, false);
    for (let k = 0; k < n; k++) {
      const r = rr[k] * br[k] + ri[k] * bi[k];   // R * conj(S)
      const i = ri[k] * br[k] - rr[k] * bi[k];
      br[k] = r;
      bi[k] = i;
    }
    fft(br, bi, true);
    let lag = 0;
    let peak = -Infinity;
    for (let k = 0; k < n; k++) {
      const l = k < recording.length ? k : k - n;
      if (l > -signal.length && br[k] > peak) {
        peak = br[k];
        lag = l;
      }
    }
    return { lag, r: correlationAt(recording, signal, lag) };
  };
}

// Pearson correlation of recording[n + lag] with signal[n] where both exist.
function correlationAt(recording, signal, lag) {
  const from = Math.max(0, -lag);
  const to = Math.min(signal.length, recording.length - lag);
  const count = to - from;
  let sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0;
  for (let i = from; i < to; i++) {
    const x = recording[i + lag];
    const y = signal[i];
    sx += x; sy += y; sxx += x * x; syy += y * y; sxy += x * y;
  }
  const cov = sxy - sx * sy / count;
  const vx = sxx - sx * sx / count;
  const vy = syy - sy * sy / count;
  return vx > 0 && vy > 0 ? cov / Math.sqrt(vx * vy) : 0;
}

function rms(x) {
  let s = 0;
  for (const v of x) s += v * v;
  return x.length ? Math.sqrt(s / x.length) : 0;
}

function median(values) {
  const v = [...values].sort((a, b) => a - b);
  return v.length % 2 ? v[(v.length - 1) / 2] : (v[v.length / 2 - 1] + v[v.length / 2]) / 2;
}

// Compares the recording with two versions of the same speech, window by
// window: each 0.5 s window of speech is aligned on its own, since a
// playback that falls behind for a moment shifts everything after it.
function compareWindows(recording, reference, noisy) {
  const W = 8000;
  const match = matcher(recording, W);
  const windows = [];
  for (let s = 0; s + W <= Math.min(reference.length, noisy.length); s += W) {
    const ref = reference.subarray(s, s + W);
    if (rms(ref) < 0.03) continue;   // too quiet to tell anything
    const a = match(ref);
    const b = match(noisy.subarray(s, s + W));
    // The lag of the closer match tells where the window was found.
    windows.push({ at: s, lag: (a.r >= b.r ? a.lag : b.lag) - s, rRef: a.r, rNoisy: b.r });
  }
  return windows;
}

// Records the source named device (raw 16 kHz mono s16le, through parecord
// with the given environment). Resolves once parecord has run for 300 ms,
// to { child, samples, stop }: samples() counts the samples recorded so far;
// stop() ends it and resolves to what it recorded (raw). Fails when parecord
// cannot record that source.
async function startRecording(device, env) {
  const child = spawn("parecord", ["--raw", `--device=${device}`, "--rate=16000", "--channels=1",
                                   "--format=s16le", "--latency-msec=20"],
                      { env, stdio: ["ignore", "pipe", "pipe"] });
  const errors = collectLines(child.stderr);
  const chunks = [];
  child.stdout.on("data", (d) => chunks.push(d));
  const exited = exitOf(child);
  await sleep(300);
  assert.strictEqual(child.exitCode, null, `parecord could not record ${device}: ${errors.join("\n")}`);
  const stop = async () => {
    child.kill("SIGINT");
    await within(exited, 5000, "parecord");
    return Buffer.concat(chunks);
  };
  const samples = () => Math.floor(chunks.reduce((n, c) => n + c.length, 0) / 2);
  return { child, samples, stop };
}

module.exports = { readWavMono16, pcmToFloat, rms, median, compareWindows, startRecording };
