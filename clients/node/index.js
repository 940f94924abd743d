'use strict';
// Brevlo as a child process: its standard output cut into whole chunks, its standard error read
// as events, and its end turned into 'end' or a BrevloError. No dependencies.

const { spawn, execFile } = require('node:child_process');
const { EventEmitter } = require('node:events');
const fs = require('node:fs');
const path = require('node:path');
const readline = require('node:readline');

const DEFAULT_CHUNK_DURATION = 0.2;
const DEFAULT_START_TIMEOUT = 10;
// How long Brevlo has to end after the stop (SIGINT, or on Windows its standard input ended)
// before the client kills it. Brevlo itself gives up handing out its audio 2 s after the stop;
// this only catches one that hangs.
const STOP_GRACE_MS = 6000;
// Chunks the async iterator holds before it stops reading standard output.
const ITERATOR_HIGH_WATER = 16;

// Whether Brevlo is started, stopped and killed the Windows way: the one place that decides it
// (the tests run that way elsewhere by replacing it).
const system = { windows: () => process.platform === 'win32' };

class BrevloError extends Error {
  /**
   * Brevlo failed: it could not start, refused its command line, could not set up the capture,
   * ended without being asked to, or stalled past a timeout. The message is the first error of
   * the run (its cause), or what the client saw when Brevlo said nothing (killed, stalled).
   */
  constructor(message, { errorLine = null, lastError = null, errorEvents = [], exitStatus = null, signal = null,
    code = null, stoppedByClient = false } = {}) {
    super(message);
    this.name = 'BrevloError';
    this.errorLine = errorLine;
    this.lastError = lastError;
    this.errorEvents = errorEvents;
    this.firstError = errorEvents.length ? errorEvents[0] : null;
    this.exitStatus = exitStatus;
    this.signal = signal;
    this.code = code;
    this.stoppedByClient = stoppedByClient;
  }
}

/** One error event as text: its message, then its context ("key=value, ...") in parentheses. */
function describeError(event) {
  const data = (event && event.data) || {};
  let text = String(data.message === undefined ? 'unknown error' : data.message);
  const context = Object.entries(data.context || {});
  if (context.length) text += ` (${context.map(([key, value]) => `${key}=${value}`).join(', ')})`;
  return text;
}

function commandLine(options) {
  const args = [];
  if (options.include && options.include.length) args.push('--include-processes', ...options.include.map(String));
  if (options.exclude && options.exclude.length) args.push('--exclude-processes', ...options.exclude.map(String));
  if (options.sampleRate !== undefined) args.push('--sample-rate', String(options.sampleRate));
  if (options.stereo) args.push('--stereo');
  if (options.mute) args.push('--mute');
  if (options.chunkDuration !== undefined) args.push('--chunk-duration', String(options.chunkDuration));
  return args;
}

/** The samples of a chunk: a Float32Array for pcm_f32le, an Int16Array for pcm_s16le. */
function samples(chunk, metadata) {
  // A copy: a Buffer's bytes need not be aligned for a typed array.
  const bytes = new Uint8Array(chunk).buffer;
  if (metadata.encoding === 'pcm_f32le') return new Float32Array(bytes);
  if (metadata.encoding === 'pcm_s16le') return new Int16Array(bytes);
  throw new Error(`no typed array for the encoding ${metadata.encoding}`);
}

class Capture extends EventEmitter {
  constructor(options = {}) {
    super();
    this.binary = options.binary || 'brevlo';
    this.args = commandLine(options);
    this.chunkDuration = options.chunkDuration === undefined ? DEFAULT_CHUNK_DURATION : options.chunkDuration;
    this.metadata = null;
    this.errorLine = null;
    this.lastError = null;
    this.errorEvents = [];
    this.streamStopped = false;
    this.exitStatus = null;
    this.signal = null;
    this.failure = null;
    this.ended = false;
    this._pending = [];
    // The stop was asked for (by stop(), a duration or a timeout): an end by SIGINT is no failure.
    this._stopRequested = false;
    // Somebody awaits stop(): a failure goes there rather than to 'error'.
    this._stopAwaited = false;
    // The iterator has thrown the failure: no need for an 'error' event as well.
    this._failureDelivered = false;
    this._timers = [];
    this._lastOutputAt = Date.now();
    this.idleTimeout = options.idleTimeout;
    this._iterators = 0;
    this._endPromise = new Promise((resolve) => { this._resolveEnd = resolve; });

    // A session of its own (on Windows a process group without a console: libuv's detached is
    // DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP): a Ctrl-C meant for the consumer must not stop
    // Brevlo behind its back; the consumer stops it and reads the end of the stream. On Windows,
    // where no signal can ask it to stop, the end of a pipe on its standard input does.
    this._windows = system.windows();
    this.child = spawn(this.binary, this.args, {
      stdio: [this._windows ? 'pipe' : 'ignore', 'pipe', 'pipe'], detached: true, env: options.env,
    });
    this.pid = this.child.pid;
    // A Brevlo that has gone already cannot be told to stop: its end says the rest.
    if (this.child.stdin) this.child.stdin.on('error', () => {});
    this.child.on('error', (error) => {
      this.failure = new BrevloError(`brevlo could not be started: ${error.message}`, { code: error.code });
      // 'close' does not follow a failed spawn.
      if (this.pid === undefined) this._finish();
    });
    // Like a stream, audio flows only once somebody takes it: a 'data' listener, the iterator
    // or stop(). Until then Brevlo waits on the full pipe, and nothing is lost.
    this._reading = false;
    this.on('newListener', (name) => {
      if (name === 'data') this._startReading();
    });
    readline.createInterface({ input: this.child.stderr, crlfDelay: Infinity }).on('line', (line) => this._onLine(line));
    // What is left in the pipe after the exit (the help after a refused command line, the last
    // chunks) must be read for 'close' to come.
    this.child.on('exit', () => this._startReading());
    const startTimeout = options.startTimeout === undefined ? DEFAULT_START_TIMEOUT : options.startTimeout;
    if (startTimeout !== null && startTimeout !== Infinity) {
      this._after(startTimeout, () => {
        if (!this.metadata) {
          const what = `brevlo sent no metadata within ${startTimeout} s`;
          this._giveUp(`${what} and was still running; the client stopped it`, what);
        }
      });
    }
    if (options.duration !== undefined && options.duration !== null) {
      this.once('metadata', () => this._after(options.duration, () => this._requestStop()));
    }
    this.child.on('close', (code, signal) => {
      for (const timer of this._timers) clearTimeout(timer);
      this.exitStatus = code;
      this.signal = signal;
      if (this.failure && this.failure.stoppedByClient) Object.assign(this.failure, { exitStatus: code, signal });
      this._flushOutput(true);
      // A stop asked for before Brevlo had set up its handlers ends it by the signal itself.
      const stoppedEarly = this._stopRequested && signal === 'SIGINT';
      if (!this.failure && !stoppedEarly && (code !== 0 || (!this.streamStopped && !this._stopRequested))) {
        this.failure = this._failure(this.metadata ? 'brevlo ended' : 'brevlo ended before its metadata');
      }
      this._finish();
    });
  }

  /** The size of one whole chunk of output, once the metadata is known. */
  get chunkBytes() {
    if (!this.metadata) return null;
    const m = this.metadata;
    return Math.max(1, Math.round(m.sample_rate * this.chunkDuration)) * (m.channels_per_frame * m.bits_per_channel / 8);
  }

  samples(chunk) {
    return samples(chunk, this.metadata);
  }

  /**
   * Asks Brevlo to stop (SIGINT; on Windows, the end of its standard input); resolves once it has
   * sent stream_stop and exited, rejects if it failed.
   */
  stop() {
    this._stopAwaited = true;
    this._requestStop();
    return this._endPromise.then(() => {
      if (this.failure) throw this.failure;
    });
  }

  _requestStop() {
    this._stopRequested = true;
    if (!this.ended && this.child.exitCode === null && this.child.signalCode === null && this.pid !== undefined) {
      if (this._windows) {
        this.child.stdin.end();
      } else {
        try {
          this.child.kill('SIGINT');
        } catch (error) {
          // Already gone: 'close' is on its way.
        }
      }
      // One that does not end is killed, with whatever it started.
      this._after(STOP_GRACE_MS / 1000, () => this._killGroup());
    }
    // Brevlo waits for its last chunks to be read; keep reading even if the iterator paused.
    this._startReading();
    this.child.stdout.resume();
  }

  /** Ends a run that stalled: still running, it is stopped and `ifRunning` is the failure. */
  _giveUp(ifRunning, ifEnded) {
    if (this.ended || this.failure) return;
    const running = this.child.exitCode === null && this.child.signalCode === null;
    this.exitStatus = this.child.exitCode;
    this.signal = this.child.signalCode;
    if (running) {
      this.failure = this._failure(ifRunning, true);
    } else {
      this.failure = this._failure(ifEnded);
      // It has exited, but something it started holds its pipes open.
      this._after(0.5, () => this._killGroup());
    }
    this._requestStop();
  }

  _killGroup() {
    try {
      // TerminateProcess on Windows, which has no call that ends a group whole; Brevlo starts no
      // process of its own.
      if (this._windows) this.child.kill();
      else process.kill(-this.pid, 'SIGKILL');
    } catch (error) {
      // Gone meanwhile.
    }
  }

  _after(seconds, fn) {
    const timer = setTimeout(fn, seconds * 1000);
    timer.unref();
    this._timers.push(timer);
    return timer;
  }

  async *[Symbol.asyncIterator]() {
    const queue = [];
    let wake = null;
    let done = false;
    const onData = (chunk) => {
      queue.push(chunk);
      if (queue.length >= ITERATOR_HIGH_WATER) this.child.stdout.pause();
      if (wake) wake();
    };
    const onEnd = () => {
      done = true;
      if (wake) wake();
    };
    // The idle clock starts with the format: re-arm once it is known.
    const onMetadata = () => { if (wake) wake(); };
    this.on('data', onData);
    this.once('_ended', onEnd);
    this.on('metadata', onMetadata);
    this._iterators += 1;
    if (this.ended) done = true;
    let finished = false;
    try {
      for (;;) {
        if (queue.length) {
          const chunk = queue.shift();
          if (queue.length < ITERATOR_HIGH_WATER / 2 && !this.ended) this.child.stdout.resume();
          yield chunk;
          continue;
        }
        if (done) break;
        await new Promise((resolve) => {
          wake = resolve;
          if (this.idleTimeout !== undefined && this.idleTimeout !== null && this.metadata) {
            this._armIdle(Date.now(), () => { done = true; resolve(); });
          }
        });
        wake = null;
        clearTimeout(this._idleTimer);
      }
      finished = true;
      if (this.failure) {
        this._failureDelivered = true;
        throw this.failure;
      }
    } finally {
      clearTimeout(this._idleTimer);
      this.off('data', onData);
      this.off('_ended', onEnd);
      this.off('metadata', onMetadata);
      try {
        // A consumer that leaves the loop early is done with the capture: stop it and wait.
        if (!finished && !this.ended) await this.stop();
        // A run the client gave up on: the error goes out once Brevlo has ended.
        else if (!this.ended) await this._endPromise;
      } finally {
        this._iterators -= 1;
      }
    }
  }

  // Fires when no output has come for idleTimeout seconds since both the last output and
  // `since` (when the iterator began to wait: a paused stream is not a silent one).
  _armIdle(since, onIdle) {
    const check = () => {
      const quiet = Date.now() - Math.max(this._lastOutputAt, since);
      const left = this.idleTimeout * 1000 - quiet;
      if (left > 0) {
        this._idleTimer = setTimeout(check, left);
        return;
      }
      const what = `no audio from brevlo for ${this.idleTimeout} s`;
      this._giveUp(`${what} while it was running; the client stopped it`, what);
      onIdle();
    };
    this._idleTimer = setTimeout(check, this.idleTimeout * 1000);
  }

  _startReading() {
    if (this._reading) return;
    this._reading = true;
    this.child.stdout.on('data', (bytes) => this._onOutput(bytes));
  }

  _onLine(line) {
    if (line.startsWith('Error: ')) {
      this.errorLine = line;
      return;
    }
    let event;
    try {
      event = JSON.parse(line);
    } catch (error) {
      return;
    }
    if (event === null || typeof event !== 'object') return;
    if (event.message_type === 'metadata') {
      this.metadata = event.data;
      this.emit('metadata', event.data);
      this._flushOutput(false);
    } else if (event.message_type === 'error') {
      this.lastError = event;
      this.errorEvents.push(event);
    } else if (event.message_type === 'stream_stop') {
      this.streamStopped = true;
    }
    this.emit('log', event);
  }

  _onOutput(bytes) {
    this._lastOutputAt = Date.now();
    this._pending.push(bytes);
    // The metadata line and the first audio travel on different pipes: hold the audio until
    // the format is known.
    if (this.metadata) this._flushOutput(false);
  }

  _flushOutput(atEnd) {
    const size = this.chunkBytes;
    if (!size || !this._pending.length) return;
    let buffer = Buffer.concat(this._pending);
    this._pending = [];
    while (buffer.length >= size) {
      this.emit('data', buffer.subarray(0, size));
      buffer = buffer.subarray(size);
    }
    if (atEnd) {
      const frame = this.metadata.channels_per_frame * this.metadata.bits_per_channel / 8;
      const whole = buffer.length - (buffer.length % frame);
      if (whole) this.emit('data', buffer.subarray(0, whole));
    } else if (buffer.length) {
      this._pending.push(buffer);
    }
  }

  // Brevlo's first error is its cause (the errors after it are the failures it set off), so it
  // is the message; `what` is what the client saw, the message when the client ended the run or
  // Brevlo gave no cause.
  _failure(what, stoppedByClient = false) {
    let first = this.errorEvents.length ? describeError(this.errorEvents[0]) : null;
    if (!first && this.errorLine && this.errorLine !== 'Error: failure') first = this.errorLine.slice('Error: '.length);
    let message;
    if (stoppedByClient) {
      message = what + (first ? `; first error: ${first}` : '');
    } else if (this.signal && !(this._stopRequested && this.signal === 'SIGINT')) {
      // Killed from outside: that, not an error it lived through before, is why it ended.
      message = `brevlo was killed by ${this.signal}` + (first ? `; first error: ${first}` : '');
    } else if (first) {
      message = first;
    } else {
      message = `${what}; ${this.exitStatus === null ? 'still running' : `exit status ${this.exitStatus}`}`;
    }
    return new BrevloError(message, {
      errorLine: this.errorLine,
      lastError: this.lastError,
      errorEvents: this.errorEvents,
      exitStatus: this.exitStatus,
      signal: this.signal,
      stoppedByClient,
    });
  }

  _finish() {
    if (this.ended) return;
    this.ended = true;
    // An unhandled 'error' would end the consumer's process; a failure that stop() or the
    // iterator already reports needs no listener.
    const reported = this._stopAwaited || this._iterators > 0 || this._failureDelivered;
    if (this.failure && (this.listenerCount('error') > 0 || !reported)) {
      this.emit('error', this.failure);
    }
    this._resolveEnd();
    this.emit('_ended');
    this.emit('end', { exitStatus: this.exitStatus, signal: this.signal, streamStopped: this.streamStopped });
  }
}

/** Starts Brevlo with the given options; see index.d.ts. */
function start(options = {}) {
  return new Capture(options);
}

const WAVE_FORMAT_PCM = 1;
const WAVE_FORMAT_IEEE_FLOAT = 3;

/**
 * Writes chunks in the announced format to a WAV file: 16-bit PCM, or 32-bit float as
 * WAVE_FORMAT_IEEE_FLOAT with the "fact" chunk that a non-PCM format needs. The sizes in the
 * header are zero until close() sets them, so an unfinished file says so.
 */
class WavWriter {
  constructor(file, metadata) {
    if (metadata.encoding === 'pcm_s16le') this.format = WAVE_FORMAT_PCM;
    else if (metadata.encoding === 'pcm_f32le') this.format = WAVE_FORMAT_IEEE_FLOAT;
    else throw new Error(`no WAV format for the encoding ${metadata.encoding}`);
    this.metadata = metadata;
    this.dataBytes = 0;
    this.fd = fs.openSync(file, 'w');
    fs.writeSync(this.fd, this._header());
  }

  get frames() {
    return Math.floor(this.dataBytes / (this.metadata.channels_per_frame * this.metadata.bits_per_channel / 8));
  }

  write(chunk) {
    if (this.fd === null) throw new Error('the WAV file is closed');
    if (this.dataBytes + chunk.length + 58 > 0xffffffff) throw new RangeError('a WAV file holds at most 4 GiB');
    fs.writeSync(this.fd, chunk);
    this.dataBytes += chunk.length;
  }

  close() {
    if (this.fd === null) return;
    try {
      fs.writeSync(this.fd, this._header(), 0, undefined, 0);
    } finally {
      fs.closeSync(this.fd);
      this.fd = null;
    }
  }

  _header() {
    const m = this.metadata;
    const float = this.format === WAVE_FORMAT_IEEE_FLOAT;
    const block = m.channels_per_frame * m.bits_per_channel / 8;
    const rate = Math.round(m.sample_rate);
    // A format other than PCM has the extension size (0 here) and a "fact" chunk with the
    // length in frames.
    const fmtSize = float ? 18 : 16;
    const size = 12 + 8 + fmtSize + (float ? 12 : 0) + 8;
    const header = Buffer.alloc(size);
    let at = 0;
    const text = (value) => { header.write(value, at, 'ascii'); at += 4; };
    const u32 = (value) => { header.writeUInt32LE(value, at); at += 4; };
    const u16 = (value) => { header.writeUInt16LE(value, at); at += 2; };
    // Whole samples of 2 or 4 bytes: the data chunk never needs a pad byte.
    text('RIFF'); u32(size - 8 + this.dataBytes); text('WAVE');
    text('fmt '); u32(fmtSize);
    u16(this.format); u16(m.channels_per_frame); u32(rate); u32(rate * block); u16(block); u16(m.bits_per_channel);
    if (float) {
      u16(0);
      text('fact'); u32(4); u32(this.frames);
    }
    text('data'); u32(this.dataBytes);
    return header;
  }
}

/**
 * Captures to a WAV file until `options.duration` seconds have passed or Brevlo ends; resolves
 * with { metadata, frames }, rejects with BrevloError. The other options are start()'s.
 */
async function record(file, options = {}) {
  const capture = start(options);
  let wav = null;
  try {
    for await (const chunk of capture) {
      if (!wav) wav = new WavWriter(file, capture.metadata);
      wav.write(chunk);
    }
    // Nothing came at all: still a valid, empty file in the announced format.
    if (!wav) wav = new WavWriter(file, capture.metadata);
  } finally {
    if (wav) wav.close();
  }
  return { metadata: capture.metadata, frames: wav.frames };
}

// On Windows X_OK asks only that the file be there: Windows has no execute bit.
function isExecutable(file) {
  try {
    fs.accessSync(file, fs.constants.X_OK);
    return fs.statSync(file).isFile();
  } catch (error) {
    return false;
  }
}

// The file name of one of Brevlo's programs here: brevlo.exe for brevlo on Windows. spawn() needs
// no help there (libuv's search_path appends .com, then .exe, to a bare name); this lookup does.
function programFile(name) {
  return process.platform === 'win32' && !path.extname(name) ? `${name}.exe` : name;
}

// A name with a folder in it is used as it is; Windows separates folders with either slash.
function namesFolder(binary) {
  return process.platform === 'win32' ? /[\\/]/.test(binary) : binary.includes(path.sep);
}

/** brevlo-ps beside the given brevlo (a path, or found on the PATH), else brevlo-ps on the PATH. */
function findBrevloPs(binary = 'brevlo') {
  let located = namesFolder(binary) ? binary : null;
  if (!located) {
    const file = programFile(binary);
    for (const dir of (process.env.PATH || '').split(path.delimiter)) {
      if (dir && isExecutable(path.join(dir, file))) {
        located = path.join(dir, file);
        break;
      }
    }
  }
  if (located) {
    const beside = path.join(path.dirname(path.resolve(located)), programFile('brevlo-ps'));
    if (isExecutable(beside)) return beside;
  }
  return programFile('brevlo-ps');
}

/**
 * The processes that play audio now, from `brevlo-ps --json`: objects with pid, name,
 * executable, application_name, parent_pid, parent_name, running (audio flows now) and streams.
 */
function processes(options = {}) {
  const command = options.psBinary || findBrevloPs(options.binary || 'brevlo');
  return new Promise((resolve, reject) => {
    execFile(command, ['--json'], { env: options.env, maxBuffer: 64 * 1024 * 1024 }, (error, stdout, stderr) => {
      if (error) {
        reject(new BrevloError(`${command} failed: ${String(stderr).trim() || error.message}`, {
          exitStatus: typeof error.code === 'number' ? error.code : null,
          code: typeof error.code === 'string' ? error.code : null,
        }));
        return;
      }
      try {
        resolve(stdout.split('\n').filter((line) => line.trim()).map((line) => JSON.parse(line)));
      } catch (parseError) {
        reject(parseError);
      }
    });
  });
}

module.exports = {
  start, Capture, BrevloError, WavWriter, record, processes, findBrevloPs, describeError, samples, _system: system,
};
