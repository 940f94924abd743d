/// <reference types="node" />
import { EventEmitter } from 'node:events';

export interface StartOptions {
  /** Tap only these process IDs. */
  include?: number[];
  /** Tap every process except these. */
  exclude?: number[];
  /** Convert to 16-bit PCM at this rate (8000, 16000, 22050, 24000, 32000, 44100, 48000). */
  sampleRate?: number;
  stereo?: boolean;
  mute?: boolean;
  /** Seconds of audio per chunk (default 0.2). */
  chunkDuration?: number;
  /** The executable, on the PATH or a path (default "brevlo", which finds brevlo.exe on Windows). */
  binary?: string;
  /** The environment Brevlo runs in (this process's by default). */
  env?: NodeJS.ProcessEnv;
  /** Seconds to wait for the metadata line (default 10; null for no limit); then Brevlo is stopped and the capture fails. */
  startTimeout?: number | null;
  /** When set, the iterator throws (and Brevlo is stopped) once no audio has come for this many seconds. */
  idleTimeout?: number | null;
  /** When set, Brevlo is asked to stop this many seconds after its metadata; all it captured is still handed out. */
  duration?: number | null;
}

/** Brevlo's "metadata" line: the format of the chunks. */
export interface Metadata {
  sample_rate: number;
  channels_per_frame: number;
  bits_per_channel: number;
  is_float: boolean;
  capture_mode: string;
  encoding: 'pcm_f32le' | 'pcm_s16le' | string;
  [key: string]: unknown;
}

/** One JSON line of Brevlo's standard error. */
export interface LogEvent {
  timestamp: string;
  message_type: 'metadata' | 'stream_start' | 'stream_stop' | 'info' | 'error' | 'debug' | string;
  data?: { message?: string; context?: Record<string, string>; [key: string]: unknown };
}

export interface EndInfo {
  exitStatus: number | null;
  signal: NodeJS.Signals | null;
  streamStopped: boolean;
}

/**
 * The message is the first error of the run (its cause, e.g. "Cannot connect to PipeWire (...)"),
 * or what the client saw when Brevlo said nothing (killed, stalled past a timeout).
 */
export class BrevloError extends Error {
  /** The first "error" event of the run, or null. */
  firstError: LogEvent | null;
  /** True when the client stopped a Brevlo that was still running (a timeout). */
  stoppedByClient: boolean;
  /** Brevlo's last plain-text line ("Error: failure"), or null. */
  errorLine: string | null;
  /** The last "error" event, or null. */
  lastError: LogEvent | null;
  /** Every "error" event of the run, in order. */
  errorEvents: LogEvent[];
  exitStatus: number | null;
  signal: NodeJS.Signals | null;
  /** The spawn error's code ("ENOENT") when Brevlo could not be started. */
  code: string | null;
}

export class Capture extends EventEmitter implements AsyncIterable<Buffer> {
  readonly pid: number | undefined;
  metadata: Metadata | null;
  errorLine: string | null;
  lastError: LogEvent | null;
  errorEvents: LogEvent[];
  streamStopped: boolean;
  exitStatus: number | null;
  signal: NodeJS.Signals | null;
  failure: BrevloError | null;
  ended: boolean;
  /** Bytes in one whole chunk, once the metadata is known. */
  readonly chunkBytes: number | null;

  constructor(options?: StartOptions);
  /**
   * Asks Brevlo to stop (SIGINT; on Windows, the end of its standard input, a pipe the client holds);
   * resolves after stream_stop and exit, rejects with BrevloError if Brevlo failed.
   */
  stop(): Promise<void>;
  /** The samples of a chunk: Float32Array for pcm_f32le, Int16Array for pcm_s16le. */
  samples(chunk: Buffer): Float32Array | Int16Array;
  /** Whole chunks until the stream ends; leaving the loop early stops Brevlo. Throws BrevloError. */
  [Symbol.asyncIterator](): AsyncIterator<Buffer>;

  on(event: 'metadata', listener: (metadata: Metadata) => void): this;
  on(event: 'data', listener: (chunk: Buffer) => void): this;
  on(event: 'log', listener: (event: LogEvent) => void): this;
  on(event: 'error', listener: (error: BrevloError) => void): this;
  on(event: 'end', listener: (info: EndInfo) => void): this;
  once(event: 'metadata', listener: (metadata: Metadata) => void): this;
  once(event: 'data', listener: (chunk: Buffer) => void): this;
  once(event: 'log', listener: (event: LogEvent) => void): this;
  once(event: 'error', listener: (error: BrevloError) => void): this;
  once(event: 'end', listener: (info: EndInfo) => void): this;
}

/** Starts Brevlo. */
export function start(options?: StartOptions): Capture;

/**
 * Writes chunks to a WAV file in the announced format: 16-bit PCM, or 32-bit IEEE float with a
 * "fact" chunk. close() sets the sizes in the header.
 */
export class WavWriter {
  constructor(file: string, metadata: Metadata);
  readonly dataBytes: number;
  readonly frames: number;
  write(chunk: Buffer): void;
  close(): void;
}

/** Captures to a WAV file until options.duration has passed or Brevlo ends. */
export function record(file: string, options?: StartOptions): Promise<{ metadata: Metadata; frames: number }>;

/** One line of `brevlo-ps --json`. */
export interface AudioProcess {
  pid: number;
  name: string;
  executable: string;
  application_name: string;
  parent_pid: number;
  parent_name: string;
  /** Audio flows now. */
  running: boolean;
  streams: number;
  [key: string]: unknown;
}

/** The processes that play audio now; brevlo-ps is looked for beside `binary`, then on the PATH. */
export function processes(options?: { binary?: string; psBinary?: string; env?: NodeJS.ProcessEnv }): Promise<AudioProcess[]>;
/** brevlo-ps beside the given brevlo (a path or found on the PATH), else "brevlo-ps" ("brevlo-ps.exe" on Windows). */
export function findBrevloPs(binary?: string): string;
/** An error event as text: its message and its context in parentheses. */
export function describeError(event: LogEvent): string;
/** The samples of a chunk in the given format. */
export function samples(chunk: Buffer, metadata: Metadata): Float32Array | Int16Array;
