'use strict';
// The Node client against the real brevlo binary (BREVLO_BINARY) in a private PipeWire session
// (run inside `scripts/pw-session run --`); players are found with brevlo-ps (BREVLO_PS_BINARY).

const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const brevlo = require('..');

const BINARY = process.env.BREVLO_BINARY;
const PS = process.env.BREVLO_PS_BINARY;
const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'brevlo-node.'));
process.on('exit', () => fs.rmSync(scratch, { recursive: true, force: true }));

function tone(freq) {
  const file = path.join(scratch, `${freq}.wav`);
  if (!fs.existsSync(file)) {
    execFileSync('sox', ['-n', '-r', '48000', '-c', '2', '-b', '16', file, 'synth', '30', 'sine', String(freq), 'vol', '0.5']);
  }
  return file;
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function player(freq, t) {
  const child = spawn('pw-play', [tone(freq)], { stdio: 'ignore' });
  t.after(() => child.kill());
  for (let i = 0; i < 100; i++) {
    const rows = execFileSync(PS, ['--json'], { encoding: 'utf8' }).split('\n').filter(Boolean).map(JSON.parse);
    if (rows.some((row) => row.pid === child.pid && row.running)) return child;
    await sleep(30);
  }
  throw new Error('the player did not start playing');
}

function goertzel(values, freq, rate) {
  const k = 2 * Math.cos((2 * Math.PI * freq) / rate);
  let s1 = 0;
  let s2 = 0;
  for (const v of values) [s1, s2] = [v + k * s1 - s2, s1];
  return (2 * Math.sqrt(Math.max(0, s1 * s1 + s2 * s2 - k * s1 * s2))) / values.length;
}

test('the README example: one player at 16 kHz through the async iterator', async (t) => {
  const pid = (await player(440, t)).pid;
  const logs = [];
  const audio = [];
  const handleAudio = (samples) => audio.push(...samples);
  const done = () => audio.length >= 16000; // one second
  // -- as in the README --
  const capture = brevlo.start({ include: [pid], sampleRate: 16000, binary: BINARY });
  capture.on('metadata', (metadata) => console.log('format:', metadata));
  capture.on('log', (event) => { if (event.message_type === 'error') console.error(event.data); });
  for await (const chunk of capture) {
    handleAudio(capture.samples(chunk));
    if (done()) break; // leaving the loop stops Brevlo and waits for its end
  }
  // --
  assert.equal(capture.metadata.sample_rate, 16000);
  assert.equal(capture.metadata.encoding, 'pcm_s16le');
  assert.equal(capture.chunkBytes, 6400);
  assert.ok(goertzel(audio.slice(4000, 16000).map((v) => v / 32768), 440, 16000) > 0.3);
  // Breaking out stopped brevlo and waited for its end.
  capture.on('log', (event) => logs.push(event)); // too late for anything: the capture has ended
  assert.ok(capture.ended);
  assert.equal(capture.exitStatus, 0);
  assert.ok(capture.streamStopped);
  assert.deepEqual(logs, []);
});

test('every log line reaches the listeners, in order', async (t) => {
  const pid = (await player(440, t)).pid;
  const capture = brevlo.start({ include: [pid], binary: BINARY });
  const kinds = [];
  capture.on('log', (event) => kinds.push(event.message_type));
  await new Promise((resolve) => capture.once('metadata', resolve));
  await capture.stop();
  assert.ok(kinds.indexOf('metadata') < kinds.indexOf('stream_start'));
  assert.ok(kinds.indexOf('stream_start') < kinds.indexOf('stream_stop'));
});

test('events: whole chunks but the last, then stop() resolves after stream_stop and exit', async (t) => {
  const pid = (await player(440, t)).pid;
  const capture = brevlo.start({ include: [pid], stereo: true, chunkDuration: 0.05, binary: BINARY });
  const sizes = [];
  const order = [];
  capture.on('data', (chunk) => sizes.push(chunk.length));
  capture.on('log', (event) => {
    if (event.message_type === 'stream_stop') order.push('stream_stop');
  });
  capture.on('end', (info) => order.push(`end ${info.exitStatus}`));
  const metadata = await new Promise((resolve) => capture.once('metadata', resolve));
  assert.equal(metadata.encoding, 'pcm_f32le');
  await sleep(500);
  await capture.stop();
  order.push('stopped');
  assert.deepEqual(order, ['stream_stop', 'end 0', 'stopped']);
  assert.ok(sizes.length >= 5);
  // Whole chunks; only the last, what the stop handed out after the last whole one, may be
  // shorter (whole frames).
  const chunk = Math.round(metadata.sample_rate * 0.05) * 8;
  assert.deepEqual(new Set(sizes.slice(0, -1)), new Set([chunk]));
  const last = sizes[sizes.length - 1];
  assert.ok(last > 0 && last <= chunk && last % 8 === 0, `last chunk ${last}`);
  await capture.stop(); // a second stop changes nothing
});

test('failures reach the consumer as BrevloError', async (t) => {
  const runtimeDir = fs.mkdtempSync(path.join(os.tmpdir(), 'brevlo-node-no-server.'));
  t.after(() => fs.rmdirSync(runtimeDir));
  const noServer = { ...process.env, XDG_RUNTIME_DIR: runtimeDir };
  delete noServer.PIPEWIRE_REMOTE;
  delete noServer.PIPEWIRE_RUNTIME_DIR;
  const sleeper = spawn('sleep', ['30'], { stdio: 'ignore' });
  t.after(() => sleeper.kill());
  const cases = [
    ['Brevlo missing', { binary: '/nonexistent/brevlo' }, null, null, 'ENOENT'],
    ['a bad option', { include: [1], exclude: [2] },
      'Error: Cannot specify both --include-processes and --exclude-processes', null, null],
    ['no audio server', { env: noServer }, 'Error: failure', 'Cannot connect to PipeWire', null],
    ['a PID without audio', { include: [sleeper.pid] }, 'Error: failure',
      'Failed to translate process IDs to audio objects', null],
  ];
  for (const [name, options, errorLine, anError, code] of cases) {
    await t.test(name, async () => {
      const capture = brevlo.start({ binary: BINARY, ...options });
      const [error] = await Promise.all([
        new Promise((resolve) => capture.once('error', resolve)),
        new Promise((resolve) => capture.once('end', resolve)),
      ]);
      assert.ok(error instanceof brevlo.BrevloError);
      assert.equal(error.errorLine, errorLine);
      assert.equal(error.code, code);
      if (anError) assert.ok(error.errorEvents.some((e) => e.data.message === anError), error.message);
      else assert.equal(error.lastError, null);
      if (errorLine) assert.ok(error.message.includes(errorLine));
      // The iterator of a failed capture throws the same error.
      await assert.rejects(async () => {
        for await (const chunk of capture) assert.fail(`a chunk of ${chunk.length} bytes`);
      }, (thrown) => thrown === error);
    });
  }
});

test('brevlo killed mid-stream: the iterator throws', async (t) => {
  const pid = (await player(660, t)).pid;
  const capture = brevlo.start({ include: [pid], binary: BINARY });
  let chunks = 0;
  await assert.rejects(async () => {
    for await (const chunk of capture) {
      assert.ok(chunk.length > 0);
      if (++chunks === 2) process.kill(capture.pid, 'SIGKILL');
    }
  }, (error) => error instanceof brevlo.BrevloError && error.signal === 'SIGKILL' && error.errorLine === null);
});

test('a consumer that throws in the loop still ends brevlo', async (t) => {
  const child = await player(660, t);
  const capture = brevlo.start({ include: [child.pid], mute: true, binary: BINARY });
  await assert.rejects(async () => {
    for await (const chunk of capture) throw new Error(`consumer bug at ${chunk.length}`);
  }, /consumer bug/);
  assert.equal(capture.exitStatus, 0);
  assert.ok(capture.streamStopped);
});
