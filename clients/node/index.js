'use strict';
// Brevlo as a child process: its standard output cut into whole chunks, its standard error read
// as events, and its end turned into 'end' or a BrevloError. No dependencies.

const { spawn } = require('node:child_process');
const { EventEmitter } = require('node:events');
const readline = require('node:readline');

const DEFAULT_CHUNK_DURATION = 0.2;
// Chunks the async iterator holds before it stops reading standard output.
const ITERATOR_HIGH_WATER = 16;

class BrevloError extends Error {
  /**
   * Brevlo failed: it could not start, refused its command line, could not set up the capture,
   * or ended without being asked to.
   */
  constructor(message, { errorLine = null, lastError = null, errorEvents = [], exitStatus = null, signal = null,
    code = null } = {}) {
    super(message);
    this.name = 'BrevloError';
    this.errorLine = errorLine;
    this.lastError = lastError;
    this.errorEvents = errorEvents;
    this.exitStatus = exitStatus;
    this.signal = signal;
    this.code = code;
  }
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
    this._stopRequested = false;
    this._iterators = 0;
    this._endPromise = new Promise((resolve) => { this._resolveEnd = resolve; });

    // A session of its own: a Ctrl-C meant for the consumer must not stop Brevlo behind its
    // back; the consumer stops it and reads the end of the stream.
    this.child = spawn(this.binary, this.args, { stdio: ['ignore', 'pipe', 'pipe'], detached: true, env: options.env });
    this.pid = this.child.pid;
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
    this.child.on('close', (code, signal) => {
      this.exitStatus = code;
      this.signal = signal;
      this._flushOutput(true);
      // A stop asked for before Brevlo had set up its handlers ends it by the signal itself.
      const stoppedEarly = this._stopRequested && signal === 'SIGINT';
      if (!this.failure && !stoppedEarly && (code !== 0 || (!this.streamStopped && !this._stopRequested))) {
        this.failure = this._failure(signal ? `brevlo was killed by ${signal}` : `brevlo ended with status ${code}`);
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

  /** Sends SIGINT; resolves once Brevlo has sent stream_stop and exited, rejects if it failed. */
  stop() {
    this._stopRequested = true;
    if (!this.ended && this.child.exitCode === null && this.child.signalCode === null && this.pid !== undefined) {
      try {
        this.child.kill('SIGINT');
      } catch (error) {
        // Already gone: 'close' is on its way.
      }
    }
    // Brevlo waits for its last chunks to be read; keep reading even if the iterator paused.
    this._startReading();
    this.child.stdout.resume();
    return this._endPromise.then(() => {
      if (this.failure) throw this.failure;
    });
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
    this.on('data', onData);
    this.once('_ended', onEnd);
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
        await new Promise((resolve) => { wake = resolve; });
        wake = null;
      }
      finished = true;
      if (this.failure) throw this.failure;
    } finally {
      this.off('data', onData);
      this.off('_ended', onEnd);
      this._iterators -= 1;
      // A consumer that leaves the loop early is done with the capture: stop it and wait.
      if (!finished && !this.ended) await this.stop();
    }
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

  _failure(what) {
    const parts = [what];
    if (this.errorLine) parts.push(this.errorLine);
    if (this.lastError) {
      const data = this.lastError.data || {};
      parts.push(`last error: ${data.message} ${JSON.stringify(data.context || {})}`);
    }
    return new BrevloError(parts.join('; '), {
      errorLine: this.errorLine,
      lastError: this.lastError,
      errorEvents: this.errorEvents,
      exitStatus: this.exitStatus,
      signal: this.signal,
    });
  }

  _finish() {
    if (this.ended) return;
    this.ended = true;
    // An unhandled 'error' would end the consumer's process; a failure that stop() or the
    // iterator already reports needs no listener.
    if (this.failure && (this.listenerCount('error') > 0 || !(this._stopRequested || this._iterators > 0))) {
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

module.exports = { start, Capture, BrevloError, samples };
