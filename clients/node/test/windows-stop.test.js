'use strict';
// The client's Windows way to end a capture, run here: brevlo-sim.exe under Wine, the client told
// that it is on Windows (brevlo._system), so that it starts Brevlo with a pipe on its standard
// input, stops it by ending that pipe and kills it with child.kill(). A duration, stop() and
// leaving the loop early each end the capture with the last chunks, stream_stop and status 0; a
// Brevlo that hangs in its shutdown is killed after the grace.
//
//   node test/windows-stop.test.js BREVLO_SIM_EXE EMULATOR...
//
// The windows build's ctest passes brevlo-sim.exe and CMAKE_CROSSCOMPILING_EMULATOR (the Wine
// command of the toolchain file). Without them, as under `node --test test/`, it is skipped.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const brevlo = require('..');

const [simulated, ...emulator] = process.argv.slice(2);
const skip = simulated ? false : 'needs brevlo-sim.exe and the Wine command as arguments';

const CHUNK = 2400 * 8; // --stereo, 0.05 s at 48 kHz
const STOP_GRACE_MS = 6000; // index.js
const STDIN_LINE = 'Standard input closed, initiating graceful shutdown...';

function quote(word) {
  return `'${word.replace(/'/g, "'\\''")}'`;
}

// The binary the client starts: Wine running brevlo-sim.exe, one process (exec), so that the kill
// reaches the program itself.
function wrapper() {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'brevlo-node-windows-stop.'));
  process.on('exit', () => fs.rmSync(folder, { recursive: true, force: true }));
  const file = path.join(folder, 'brevlo');
  fs.writeFileSync(file, `#!/bin/sh\nexec ${[...emulator, simulated].map(quote).join(' ')} "$@"\n`, { mode: 0o755 });
  return file;
}

// brevlo-sim's counting sequence: sample k holds k.
function countingErrors(audio) {
  let errors = 0;
  for (let k = 0; k + 4 <= audio.length; k += 4) if (audio.readFloatLE(k) !== k / 4) errors += 1;
  return errors;
}

function start(binary, scenario, options = {}) {
  const capture = brevlo.start({ binary, stereo: true, chunkDuration: 0.05, startTimeout: 30,
    env: { ...process.env, BREVLO_SIM: scenario }, ...options });
  const messages = [];
  capture.on('log', (event) => messages.push(event.data && event.data.message));
  return { capture, messages };
}

test('under Wine, the Windows way to stop', { skip }, async (t) => {
  brevlo._system.windows = () => true;
  const binary = wrapper();

  await t.test('each way to stop ends the capture in order', async (st) => {
    const cases = [
      // name, options, the consumer, whether it reads to the end
      ['duration', { duration: 0.6 }, async (capture, chunks) => {
        for await (const chunk of capture) chunks.push(Buffer.from(chunk));
      }, true],
      ['stop()', {}, async (capture, chunks) => {
        let stopped = null;
        for await (const chunk of capture) {
          chunks.push(Buffer.from(chunk));
          if (chunks.length === 5) stopped = capture.stop();
        }
        await stopped;
      }, true],
      ['leaving the loop early', {}, async (capture, chunks) => {
        for await (const chunk of capture) {
          chunks.push(Buffer.from(chunk));
          if (chunks.length === 5) break;
        }
      }, false],
    ];
    for (const [name, options, consume, toTheEnd] of cases) {
      await st.test(name, async () => {
        const { capture, messages } = start(binary, 'pace=realtime', options);
        const chunks = [];
        await consume(capture, chunks);
        assert.equal(capture.exitStatus, 0, messages.join('\n'));
        assert.equal(capture.signal, null);
        assert.ok(capture.streamStopped);
        assert.ok(messages.includes(STDIN_LINE), messages.join('\n'));
        assert.ok(!messages.includes('Received SIGINT, initiating graceful shutdown...'));
        assert.ok(chunks.length >= 5, `${chunks.length} chunks`);
        assert.deepEqual([...new Set(chunks.slice(0, -1).map((c) => c.length))], [CHUNK]);
        const last = chunks[chunks.length - 1].length;
        // The last chunk is what the stop handed out after the last whole one.
        if (toTheEnd) assert.ok(last > 0 && last <= CHUNK && last % 8 === 0, `${last}`);
        assert.equal(countingErrors(Buffer.concat(chunks)), 0);
      });
    }
  });

  await t.test('a Brevlo that hangs in its shutdown is killed after the grace', async () => {
    // Each of the four teardown calls blocks for 3 s: the shutdown would last 12 s.
    const { capture, messages } = start(binary, 'pace=realtime,teardown_pause=3');
    await new Promise((resolve) => capture.once('data', resolve));
    const stopped = Date.now();
    await assert.rejects(capture.stop(), brevlo.BrevloError);
    const elapsed = Date.now() - stopped;
    assert.ok(elapsed > STOP_GRACE_MS - 500 && elapsed < STOP_GRACE_MS + 4000, `${elapsed} ms`);
    // child.kill(): SIGTERM here, TerminateProcess on Windows (libuv reports it as SIGTERM too).
    assert.equal(capture.signal, 'SIGTERM');
    assert.ok(messages.includes(STDIN_LINE), messages.join('\n'));
  });
});
