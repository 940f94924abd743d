'use strict';
// Where the client finds Brevlo's programs, on POSIX and on Windows (simulated by process.platform,
// all that the lookup reads), and that audio reaches the consumer byte for byte. Needs no audio
// system: `node --test test/programs.test.js`.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const brevlo = require('..');

const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'brevlo-node-programs.'));
process.on('exit', () => fs.rmSync(scratch, { recursive: true, force: true }));

function folder(name, ...programs) {
  const dir = path.join(scratch, name);
  fs.mkdirSync(dir);
  for (const program of programs) fs.writeFileSync(path.join(dir, program), '#!/bin/sh\n', { mode: 0o755 });
  return dir;
}

// One folder of each kind, so that a lookup that picks the other system's file shows.
const win = folder('win', 'brevlo.exe', 'brevlo-ps.exe');
const unix = folder('unix', 'brevlo', 'brevlo-ps');
const both = folder('both', 'brevlo', 'brevlo-ps', 'brevlo.exe', 'brevlo-ps.exe');
const empty = folder('empty');

function on(platform, searchPath, fn) {
  const saved = { platform: Object.getOwnPropertyDescriptor(process, 'platform'), path: process.env.PATH };
  Object.defineProperty(process, 'platform', { ...saved.platform, value: platform });
  process.env.PATH = searchPath.join(path.delimiter);
  try {
    return fn();
  } finally {
    Object.defineProperty(process, 'platform', saved.platform);
    process.env.PATH = saved.path;
  }
}

test('brevlo-ps is found beside brevlo or on the PATH', () => {
  const cases = [
    // platform, the PATH, binary, what findBrevloPs returns
    ['win32', [win], 'brevlo', path.join(win, 'brevlo-ps.exe')],
    ['win32', [empty, both], 'brevlo', path.join(both, 'brevlo-ps.exe')],
    ['win32', [unix], 'brevlo', 'brevlo-ps.exe'],
    ['win32', [], path.join(win, 'brevlo.exe'), path.join(win, 'brevlo-ps.exe')],
    ['win32', [], path.join(both, 'brevlo.exe'), path.join(both, 'brevlo-ps.exe')],
    ['win32', [], path.join(empty, 'brevlo.exe'), 'brevlo-ps.exe'],
    ['win32', [], 'brevlo', 'brevlo-ps.exe'],
    ['linux', [unix], 'brevlo', path.join(unix, 'brevlo-ps')],
    ['linux', [both], 'brevlo', path.join(both, 'brevlo-ps')],
    ['linux', [win], 'brevlo', 'brevlo-ps'],
    ['linux', [], path.join(unix, 'brevlo'), path.join(unix, 'brevlo-ps')],
    ['darwin', [unix], 'brevlo', path.join(unix, 'brevlo-ps')],
    ['linux', [], 'brevlo', 'brevlo-ps'],
  ];
  for (const [platform, searchPath, binary, expected] of cases) {
    assert.equal(on(platform, searchPath, () => brevlo.findBrevloPs(binary)), expected,
      `${platform}, PATH ${searchPath.join(path.delimiter)}, ${binary}`);
  }
});

test('on Windows a path with either slash is a path, not a name to look up', () => {
  // A backslash is a plain character in a POSIX file name: were these names, the trap folder's
  // files of those names would be found, and its brevlo-ps.exe with them. As paths, nothing is
  // beside them.
  const trap = folder('trap', 'C:\\Tools\\brevlo.exe', 'tools\\brevlo.exe', 'brevlo-ps.exe');
  for (const binary of ['C:\\Tools\\brevlo.exe', 'C:/Tools/brevlo.exe', 'tools\\brevlo']) {
    assert.equal(on('win32', [trap], () => brevlo.findBrevloPs(binary)), 'brevlo-ps.exe', binary);
  }
});

test('audio arrives byte for byte, CR, LF and Ctrl-Z included', async () => {
  // 0.01 s chunks of 8 kHz 16-bit mono are 160 bytes; 480 bytes are three of them.
  const audio = Buffer.concat([Buffer.from('\r\n\n\r\x1a\x00\xff'.repeat(69), 'latin1').subarray(0, 479),
    Buffer.from('\r')]);
  const raw = path.join(scratch, 'audio.raw');
  fs.writeFileSync(raw, audio);
  const metadata = JSON.stringify({ message_type: 'metadata', data: { sample_rate: 8000, channels_per_frame: 1,
    bits_per_channel: 16, is_float: false, capture_mode: 'audio', encoding: 'pcm_s16le' } });
  const stop = JSON.stringify({ message_type: 'stream_stop', data: {} });
  const fake = path.join(scratch, 'fake-brevlo');
  fs.writeFileSync(fake, `#!/bin/sh\necho '${metadata}' >&2\nsleep 0.1\ncat '${raw}'\necho '${stop}' >&2\n`,
    { mode: 0o755 });
  const capture = brevlo.start({ binary: fake, chunkDuration: 0.01 });
  const chunks = [];
  for await (const chunk of capture) chunks.push(Buffer.from(chunk));
  assert.deepEqual(chunks.map((chunk) => chunk.length), [160, 160, 160]);
  assert.ok(Buffer.concat(chunks).equals(audio));
  assert.equal(capture.exitStatus, 0);
});
