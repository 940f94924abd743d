'use strict';
// The Node client against the real brevlo binary (BREVLO_BINARY) in a private PipeWire session
// (run inside `scripts/pw-session run --`); players are found with brevlo-ps (BREVLO_PS_BINARY).

const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn, execFile, execFileSync } = require('node:child_process');
const { promisify } = require('node:util');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const brevlo = require('..');

const execFileAsync = promisify(execFile);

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

test('the README example, as it is written there', async (t) => {
  await player(440, t); // the one process that plays
  // The README's Node block itself, in a folder where require("brevlo") finds this client and
  // with brevlo and brevlo-ps on the PATH.
  const readme = fs.readFileSync(path.join(__dirname, '..', '..', '..', 'README.md'), 'utf8');
  const section = readme.slice(readme.indexOf('## From Python and Node'));
  const block = section.slice(section.indexOf('```js\n') + 6);
  const code = block.slice(0, block.indexOf('```'));
  const folder = fs.mkdtempSync(path.join(scratch, 'readme.'));
  fs.mkdirSync(path.join(folder, 'node_modules'));
  fs.symlinkSync(path.join(__dirname, '..'), path.join(folder, 'node_modules', 'brevlo'));
  const harness = 'const audio = [];\n'
    + 'const handleAudio = (samples) => audio.push(...samples);\n'
    + 'const done = () => audio.length >= 16000; // one second\n'
    + 'process.on("exit", () => console.log(JSON.stringify({ samples: audio.slice(4000, 16000) })));\n';
  fs.writeFileSync(path.join(folder, 'example.js'), harness + code);
  const env = { ...process.env, PATH: `${path.dirname(path.resolve(BINARY))}${path.delimiter}${process.env.PATH}` };
  const { stdout } = await execFileAsync('node', ['example.js'], { cwd: folder, env, maxBuffer: 64 << 20 });
  assert.match(stdout, /format: .*sample_rate: 16000/s);
  const frames = Number(/capture\.wav: (\d+) frames/.exec(stdout)[1]);
  assert.ok(frames > 16000, `${frames} frames`);
  const audio = JSON.parse(stdout.trim().split('\n').pop()).samples;
  assert.ok(goertzel(audio.map((v) => v / 32768), 440, 16000) > 0.3);
  const chunks = riffChunks(path.join(folder, 'capture.wav'));
  assert.equal(chunks.data.length, frames * 2);
  assert.equal(chunks['fmt '].readUInt32LE(4), 16000);
});

test('the async iterator: 16 kHz chunks, and breaking out stops Brevlo', async (t) => {
  const pid = (await player(440, t)).pid;
  const logs = [];
  const capture = brevlo.start({ include: [pid], sampleRate: 16000, binary: BINARY });
  for await (const chunk of capture) {
    assert.equal(chunk.length, 6400);
    break;
  }
  assert.equal(capture.metadata.sample_rate, 16000);
  assert.equal(capture.metadata.encoding, 'pcm_s16le');
  assert.equal(capture.chunkBytes, 6400);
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

test('failures reach the consumer as BrevloError, the first error of the run as its message', async (t) => {
  const runtimeDir = fs.mkdtempSync(path.join(os.tmpdir(), 'brevlo-node-no-server.'));
  t.after(() => fs.rmdirSync(runtimeDir));
  const noServer = { ...process.env, XDG_RUNTIME_DIR: runtimeDir };
  delete noServer.PIPEWIRE_REMOTE;
  delete noServer.PIPEWIRE_RUNTIME_DIR;
  const sleeper = spawn('sleep', ['30'], { stdio: 'ignore' });
  t.after(() => sleeper.kill());
  // [name, options, errorLine, the message begins with, the last error event, spawn error code]
  const cases = [
    ['Brevlo missing', { binary: '/nonexistent/brevlo' }, null, 'brevlo could not be started', null, 'ENOENT'],
    ['a bad option', { include: [1], exclude: [2] },
      'Error: Cannot specify both --include-processes and --exclude-processes',
      'Cannot specify both --include-processes and --exclude-processes', null, null],
    ['no audio server', { env: noServer }, 'Error: failure', 'Cannot connect to PipeWire',
      'Failed to setup audio tap', null],
    ['no audio server, a PID given', { env: noServer, include: [sleeper.pid], sampleRate: 16000 }, 'Error: failure',
      'Cannot connect to PipeWire', 'Failed to translate process IDs to audio objects', null],
    ['a PID without audio', { include: [sleeper.pid] }, 'Error: failure',
      'Failed to translate process IDs to audio objects', 'Failed to translate process IDs to audio objects', null],
  ];
  for (const [name, options, errorLine, message, lastError, code] of cases) {
    await t.test(name, async () => {
      const capture = brevlo.start({ binary: BINARY, ...options });
      const [error] = await Promise.all([
        new Promise((resolve) => capture.once('error', resolve)),
        new Promise((resolve) => capture.once('end', resolve)),
      ]);
      assert.ok(error instanceof brevlo.BrevloError);
      assert.equal(error.errorLine, errorLine);
      assert.equal(error.code, code);
      assert.ok(error.message.startsWith(message), error.message);
      assert.equal(error.stoppedByClient, false);
      if (lastError) {
        assert.equal(error.firstError.data.message, message);
        assert.equal(error.lastError.data.message, lastError);
      } else {
        assert.equal(error.lastError, null);
      }
      if (message.startsWith('Cannot connect')) {
        // The follow-on errors stay available but are not the message.
        assert.ok(!error.message.includes(lastError), error.message);
        assert.ok(error.message.includes(runtimeDir), error.message);
      }
      // The iterator of a failed capture throws the same error.
      await assert.rejects(async () => {
        for await (const chunk of capture) assert.fail(`a chunk of ${chunk.length} bytes`);
      }, (thrown) => thrown === error);
    });
  }
});

function fakeBrevlo(script) {
  const file = path.join(fs.mkdtempSync(path.join(scratch, 'fake.')), 'brevlo');
  fs.writeFileSync(file, `#!/bin/sh\n${script}\n`, { mode: 0o755 });
  return file;
}

const METADATA_8K = JSON.stringify({
  message_type: 'metadata',
  data: { sample_rate: 8000, channels_per_frame: 1, bits_per_channel: 16, is_float: false, capture_mode: 'audio',
    encoding: 'pcm_s16le' },
});

test('timeouts tell what happened', async (t) => {
  // [name, the stand-in's script, options, message parts, stopped by the client, chunks before]
  const cases = [
    ['no metadata, still running', 'exec sleep 30', { startTimeout: 0.5 },
      ['no metadata within 0.5 s', 'still running; the client stopped it'], true, 0],
    ['no metadata, exited but its pipes held open', 'sleep 30 &\nexit 3', { startTimeout: 0.5 },
      ['no metadata within 0.5 s; exit status 3'], false, 0],
    ['metadata, then no audio', `echo '${METADATA_8K}' >&2\nexec sleep 30`, { idleTimeout: 0.5 },
      ['no audio from brevlo for 0.5 s while it was running; the client stopped it'], true, 0],
    ['a chunk, then no audio', `echo '${METADATA_8K}' >&2\nhead -c 4000 /dev/zero\nexec sleep 30`,
      { idleTimeout: 0.5 }, ['no audio from brevlo for 0.5 s'], true, 1],
  ];
  for (const [name, script, options, parts, byClient, chunksBefore] of cases) {
    await t.test(name, async () => {
      const capture = brevlo.start({ binary: fakeBrevlo(script), ...options });
      const sizes = [];
      let error = null;
      try {
        for await (const chunk of capture) sizes.push(chunk.length);
      } catch (thrown) {
        error = thrown;
      }
      assert.ok(error instanceof brevlo.BrevloError, String(error));
      for (const part of parts) assert.ok(error.message.includes(part), error.message);
      assert.ok(!error.message.includes('exit status 0'), error.message);
      assert.equal(error.stoppedByClient, byClient);
      assert.deepEqual(sizes, new Array(chunksBefore).fill(3200));
      assert.ok(capture.ended);
      if (byClient) assert.equal(capture.failure, error);
    });
  }
});

test('duration stops the capture and keeps the tail', async (t) => {
  const pid = (await player(440, t)).pid;
  const capture = brevlo.start({ include: [pid], sampleRate: 16000, duration: 1, binary: BINARY });
  const sizes = [];
  for await (const chunk of capture) sizes.push(chunk.length);
  assert.equal(capture.exitStatus, 0);
  assert.ok(capture.streamStopped);
  assert.deepEqual(new Set(sizes.slice(0, -1)), new Set([6400]));
  const last = sizes[sizes.length - 1];
  assert.ok(last > 0 && last <= 6400 && last % 2 === 0, `last chunk ${last}`);
  const total = sizes.reduce((a, b) => a + b, 0);
  assert.ok(total >= 0.25 * 32000 && total <= 4 * 32000, `${total} bytes`);
});

function riffChunks(file) {
  const data = fs.readFileSync(file);
  assert.equal(data.toString('ascii', 0, 4), 'RIFF');
  assert.equal(data.toString('ascii', 8, 12), 'WAVE');
  assert.equal(data.readUInt32LE(4), data.length - 8);
  const chunks = {};
  let at = 12;
  while (at < data.length) {
    const size = data.readUInt32LE(at + 4);
    chunks[data.toString('ascii', at, at + 4)] = data.subarray(at + 8, at + 8 + size);
    at += 8 + size + (size & 1);
  }
  assert.equal(at, data.length);
  return chunks;
}

function ffprobe(file) {
  const out = execFileSync('ffprobe', ['-v', 'error', '-show_streams', '-of', 'json', file], { encoding: 'utf8' });
  return JSON.parse(out).streams[0];
}

test('record() writes a WAV file in the announced format', async (t) => {
  const pid = (await player(440, t)).pid;
  const cases = [
    // [file, options, format tag, channels, bits, codec]
    ['pcm.wav', { sampleRate: 16000 }, 1, 1, 16, 'pcm_s16le'],
    ['float.wav', { stereo: true }, 3, 2, 32, 'pcm_f32le'],
  ];
  for (const [name, options, tag, channels, bits, codec] of cases) {
    await t.test(name, async () => {
      const file = path.join(scratch, name);
      const { metadata, frames } = await brevlo.record(file, { include: [pid], duration: 0.6, binary: BINARY, ...options });
      assert.equal(metadata.encoding, codec);
      const chunks = riffChunks(file);
      const fmt = chunks['fmt '];
      const block = channels * bits / 8;
      assert.deepEqual([fmt.readUInt16LE(0), fmt.readUInt16LE(2), fmt.readUInt32LE(4), fmt.readUInt32LE(8),
        fmt.readUInt16LE(12), fmt.readUInt16LE(14)], [tag, channels, metadata.sample_rate, metadata.sample_rate * block,
        block, bits]);
      assert.equal(chunks.data.length, frames * block);
      assert.ok(frames > 0);
      if (tag === 3) {
        assert.equal(fmt.length, 18);
        assert.equal(chunks.fact.readUInt32LE(0), frames);
      } else {
        assert.equal(fmt.length, 16);
        assert.equal(chunks.fact, undefined);
      }
      const probe = ffprobe(file);
      assert.deepEqual([probe.codec_name, probe.channels, Number(probe.sample_rate)], [codec, channels, metadata.sample_rate]);
      assert.ok(Math.abs(Number(probe.duration) - frames / metadata.sample_rate) < 0.001, probe.duration);
    });
  }
});

test('processes() lists what plays, through brevlo-ps', async (t) => {
  const pid = (await player(440, t)).pid;
  assert.equal(fs.realpathSync(brevlo.findBrevloPs(BINARY)), fs.realpathSync(PS));
  for (const found of [await brevlo.processes({ binary: BINARY }), await brevlo.processes({ psBinary: PS })]) {
    const rows = found.filter((row) => row.pid === pid);
    assert.equal(rows.length, 1);
    assert.equal(rows[0].name, 'pw-play');
    assert.equal(rows[0].running, true);
  }
  await assert.rejects(brevlo.processes({ psBinary: fakeBrevlo('echo broken >&2; exit 2') }),
    (error) => error instanceof brevlo.BrevloError && error.exitStatus === 2 && error.message.includes('broken'));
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
  }, (error) => error instanceof brevlo.BrevloError && error.signal === 'SIGKILL' && error.errorLine === null
    && error.message.startsWith('brevlo was killed by SIGKILL'));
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
