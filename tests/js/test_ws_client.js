'use strict';
// The WebSocket port of the real bridge, driven by the real npm "ws" client
// (and, where the wire itself is checked, a raw TCP socket), with a private
// PulseAudio server whose "SystemOutput" monitor is the capture source and
// whose "Speakers" sink is the default output.
//
//   NODE_PATH=/work/main/.deps/node_modules BRIDGE_BINARY=build/bridge \
//     node --test tests/js/test_ws_client.js

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const { once } = require('node:events');
const fs = require('node:fs');
const http = require('node:http');
const net = require('node:net');
const WebSocket = require('ws');
const { freePort, sleep, tempDir, startPulse, startBridge } = require('./support/bridge');

async function waitUntil(cond, timeoutMs, what) {
    const deadline = Date.now() + timeoutMs;
    while (!cond()) {
        if (Date.now() > deadline)
            throw new Error(`timed out waiting for ${what}`);
        await sleep(10);
    }
}

// Programs a test starts beside the bridge (the recorder), killed should the run end early.
const children = new Set();
process.on('exit', () => {
    for (const c of children)
        try { c.kill('SIGKILL'); } catch (e) { /* already gone */ }
});

// ---- the bridge ---------------------------------------------------------------

let pulse = null;
const bridge = { run: null, port: 0, lines: [], cwd: null };

function logCount(needle) {
    return bridge.lines.filter((l) => l.includes(needle)).length;
}

// The time at which the first line containing needle arrived.
function logTime(needle) {
    return bridge.run.times[bridge.lines.findIndex((l) => l.includes(needle))];
}

function request(method, urlPath) {
    return new Promise((resolve, reject) => {
        const req = http.request({
            host: '127.0.0.1', port: bridge.port, method, path: urlPath,
            headers: { Host: `127.0.0.1:${bridge.port}` },
        }, (res) => {
            let body = '';
            res.setEncoding('utf8');
            res.on('data', (d) => { body += d; });
            res.on('end', () => resolve({ status: res.statusCode, body }));
        });
        req.on('error', reject);
        req.end();
    });
}

async function setAudio(on) {
    const r = await request('POST', on ? '/control/start' : '/control/stop');
    assert.equal(r.status, 200, r.body);
    assert.equal(JSON.parse(r.body).audio, on, r.body);
}

// ---- clients ------------------------------------------------------------------

async function openWs() {
    const ws = new WebSocket(`ws://127.0.0.1:${bridge.port}/audio`);
    ws.received = [];
    ws.on('message', (data, isBinary) => ws.received.push({ t: Date.now(), len: data.length, isBinary }));
    await once(ws, 'open');
    return ws;
}

// A raw connection that has completed the upgrade; the bytes after the 101
// reply collect in sock.rest.
async function openRaw() {
    const sock = net.connect(bridge.port, '127.0.0.1');
    await once(sock, 'connect');
    sock.write(`GET /audio HTTP/1.1\r\nHost: 127.0.0.1:${bridge.port}\r\nUpgrade: websocket\r\n` +
        'Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n' +
        'Sec-WebSocket-Version: 13\r\n\r\n');
    let buf = Buffer.alloc(0);
    sock.rest = null;
    sock.on('data', (d) => {
        buf = Buffer.concat([buf, d]);
        if (sock.rest === null) {
            const end = buf.indexOf('\r\n\r\n');
            if (end < 0)
                return;
            sock.head = buf.subarray(0, end).toString('latin1');
            buf = buf.subarray(end + 4);
            sock.rest = Buffer.alloc(0);
        }
        sock.rest = Buffer.concat([sock.rest, buf]);
        buf = Buffer.alloc(0);
    });
    await waitUntil(() => sock.rest !== null, 5000, 'the 101 reply');
    assert.match(sock.head, /^HTTP\/1\.1 101 /);
    return sock;
}

// One masked client frame (key 0, so the payload goes out as it is).
function clientFrame(opcode, payload) {
    const n = payload.length;
    let head;
    if (n < 126) {
        head = Buffer.from([0x80 | opcode, 0x80 | n]);
    } else if (n < 65536) {
        head = Buffer.from([0x80 | opcode, 0x80 | 126, n >> 8, n & 0xff]);
    } else {
        head = Buffer.alloc(10);
        head[0] = 0x80 | opcode;
        head[1] = 0x80 | 127;
        head.writeBigUInt64BE(BigInt(n), 2);
    }
    return Buffer.concat([head, Buffer.alloc(4), payload]);
}

// ---- the tests ------------------------------------------------------------------

before(async () => {
    pulse = await startPulse();
    bridge.port = await freePort();
    // An empty working directory: no web page and no model file, so the audio
    // path runs undenoised and what a client sends is played as it is.
    bridge.cwd = tempDir('js-cwd');
    bridge.run = await startBridge({
        ...pulse.env, HOME: bridge.cwd, PORT: String(bridge.port),
        CAPTURE_DEVICE: 'Monitor of SystemOutput',
    }, 'ready: press Start', 20000, bridge.cwd);
    bridge.lines = bridge.run.lines;
    assert.equal(logCount(`listening on ws://127.0.0.1:${bridge.port}/`), 1, bridge.run.log());
});

// Whether the bridge is still running or has ended on its own (a crash, a
// sanitizer's report), it must end with status 0.
after(async () => {
    try {
        if (bridge.run)
            assert.equal(await bridge.run.stop(), 0,
                `the bridge ends with status 0 after SIGINT:\n${bridge.run.log()}`);
    } finally {
        if (bridge.cwd)
            fs.rmSync(bridge.cwd, { recursive: true, force: true });
        if (pulse)
            pulse.stop();
    }
});

test('audio frames flow as 640-byte binary messages only while audio runs', async () => {
    const ws = await openWs();
    const raw = await openRaw();
    await sleep(600);
    assert.equal(ws.received.length, 0, 'no frames before Start');
    assert.equal(raw.rest.length, 0);

    await setAudio(true);
    await waitUntil(() => ws.received.length >= 25, 5000, '25 audio messages');
    for (const m of ws.received) {
        assert.equal(m.isBinary, true);
        assert.equal(m.len, 640);
    }
    // On the wire: FIN + binary, the 16-bit length form, 640; nothing else.
    await waitUntil(() => raw.rest.length >= 10 * 644, 5000, '10 frames on the raw socket');
    const wire = raw.rest;
    for (let off = 0; off + 644 <= wire.length; off += 644)
        assert.deepEqual([...wire.subarray(off, off + 4)], [0x82, 0x7e, 0x02, 0x80], `frame at ${off}`);

    await setAudio(false);
    await sleep(300);   // what the capture ring still held is sent out
    const settled = ws.received.length;
    await sleep(600);
    assert.equal(ws.received.length, settled, 'no frames after Stop');

    ws.close();
    raw.destroy();
});

test('ping is answered by a pong, and close is echoed', async () => {
    const ws = await openWs();
    for (const payload of [Buffer.from('are you there?'), Buffer.alloc(125, 0x5a)]) {
        ws.ping(payload);
        const [data] = await once(ws, 'pong');
        assert.deepEqual(data, payload);
    }
    const disconnects = logCount('client disconnected (fd ');
    ws.close(4000, 'bye');
    const [code, reason] = await once(ws, 'close');
    // 1006 would mean the connection was dropped without a close frame.
    assert.equal(code, 4000);
    assert.equal(reason.toString(), 'bye');
    await waitUntil(() => logCount('client disconnected (fd ') === disconnects + 1, 5000,
        'the disconnect line');
});

test('a client that stops reading is dropped without holding the others up', async () => {
    await setAudio(true);
    const good = await openWs();
    await waitUntil(() => good.received.length >= 10, 5000, 'frames for the reading client');

    const connects = logCount('client connected (fd ');
    const stalled = await openRaw();
    await waitUntil(() => logCount('client connected (fd ') === connects + 1, 5000, 'the stalled client');
    const fdLine = bridge.lines.filter((l) => l.includes('client connected (fd ')).pop();
    const fd = fdLine.match(/\(fd (\d+)\)/)[1];
    stalled.pause();
    // Loopback buffers hold minutes of a 32 KB/s stream, so the client fills
    // them at once with a 4 MiB ping whose pong it never reads.
    const t0 = Date.now();
    stalled.write(clientFrame(9, Buffer.alloc(4194304, 0x41)));

    await waitUntil(() => logCount(`client disconnected (fd ${fd})`) === 1, 30000, 'the stalled client to be dropped');
    const dropped = logTime(`client disconnected (fd ${fd})`);
    assert.ok(dropped - t0 >= 900, 'dropped only once a write had waited its 1 s');
    const countAtDrop = good.received.length;
    await waitUntil(() => good.received.length >= countAtDrop + 25, 5000, 'frames after the drop');

    // The reading client waits behind the stalled client's last write, which
    // gives up after the 1 s send time-out, not for the whole stall.
    const times = good.received.filter((m) => m.t >= t0 - 100).map((m) => m.t);
    let gap = 0;
    for (let i = 1; i < times.length; i++)
        gap = Math.max(gap, times[i] - times[i - 1]);
    assert.ok(gap < 3000, `longest gap for the reading client: ${gap} ms`);
    for (const m of good.received)
        assert.equal(m.len, 640);

    stalled.destroy();
    good.close();
});

// Goertzel power of one frequency over s16 samples at 16 kHz.
function tonePower(samples, hz) {
    const w = 2 * Math.PI * hz / 16000;
    const coeff = 2 * Math.cos(w);
    let s1 = 0, s2 = 0;
    for (const x of samples) {
        const s0 = x + coeff * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    return s1 * s1 + s2 * s2 - coeff * s1 * s2;
}

test('sound a client sends is played on the output device', async () => {
    await setAudio(true);
    const rec = spawn('parecord', ['--device=speakers.monitor', '--rate=16000', '--channels=1',
        '--format=s16le', '--raw', '--latency-msec=20'], { env: { ...process.env, ...pulse.env } });
    children.add(rec);
    const chunks = [];
    let recorded = 0;
    rec.stdout.on('data', (d) => { chunks.push(d); recorded += d.length; });
    await waitUntil(() => recorded >= 16000, 10000, 'the recorder to run');
    const before = recorded;

    // 2 s of a 440 Hz tone in messages of 641 and 639 bytes, so that every
    // other sample straddles two messages, at the pace of real time.
    const ws = await openWs();
    const pcm = Buffer.alloc(2 * 32000);
    for (let i = 0; i < 32000; i++)
        pcm.writeInt16LE(Math.round(12000 * Math.sin(2 * Math.PI * 440 * i / 16000)), 2 * i);
    // The first 300 ms at once: the playback ring holds 1 s, and a head start
    // keeps a late timer on a loaded machine from leaving holes (clicks, whose
    // broadband power the check below would take for lost bytes).
    let off = 0;
    for (let k = 0; off < pcm.length; k++) {
        const n = Math.min(k % 2 === 0 ? 641 : 639, pcm.length - off);
        ws.send(pcm.subarray(off, off + n), { binary: true });
        off += n;
        if (k >= 15) await sleep(20);
    }
    await sleep(1500);
    rec.kill('SIGINT');
    await once(rec, 'exit');
    children.delete(rec);
    ws.close();

    const all = Buffer.concat(chunks);
    const toSamples = (buf) => {
        const out = [];
        for (let i = 0; i + 1 < buf.length; i += 2)
            out.push(buf.readInt16LE(i));
        return out;
    };
    const quiet = toSamples(all.subarray(0, before));
    const sent = toSamples(all.subarray(before));
    assert.ok(quiet.every((x) => Math.abs(x) < 200), 'the output is silent before the client sends');
    const loud = sent.filter((x) => Math.abs(x) > 3000).length;
    assert.ok(loud > 16000 * 0.3, `loud samples after sending: ${loud}`);
    // The tone, not noise: a byte lost or doubled between messages would turn
    // the samples into broadband noise.
    const p440 = tonePower(sent, 440);
    const p1300 = tonePower(sent, 1300);
    assert.ok(p440 > 20 * p1300, `440 Hz ${p440.toExponential(2)} vs 1300 Hz ${p1300.toExponential(2)}`);
});
