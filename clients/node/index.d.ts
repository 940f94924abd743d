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
  /** The executable, on the PATH or a path (default "brevlo"). */
  binary?: string;
  /** The environment Brevlo runs in (this process's by default). */
  env?: NodeJS.ProcessEnv;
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

export class BrevloError extends Error {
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
  /** Sends SIGINT; resolves after stream_stop and exit, rejects with BrevloError if Brevlo failed. */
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
/** The samples of a chunk in the given format. */
export function samples(chunk: Buffer, metadata: Metadata): Float32Array | Int16Array;
