// Voice input's surroundings shared by the voice suite and its benchmark: the spoken fixture,
// made once per build tree by Debian's espeak-ng and sox; a virtual microphone, a private
// PulseAudio daemon whose default source is a pipe fed in real time (silence until something
// is played); and the voice component of the fake speech library, published by the test backend.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

import { sleep, until } from './lib.mjs';
import { postTls } from './testbed.mjs';
import { fakeVoiceEntry } from '../testbed/backend/voice.js';

export { fakeVoiceEntry };

// The sentence of the Chinese fixture, one phrase without pauses, so it makes one segment.
export const CHINESE_SENTENCE = '今天天气很好我们去公园散步吧';

// The Chinese fixture as raw signed 16-bit little-endian samples at `rate` Hz in `channels`
// channels (espeak-ng speaks it at 22050 Hz mono; sox converts it), kept in build/voice-fixtures.
export function chineseSpeech(build, { rate = 48000, channels = 2 } = {}) {
  const dir = path.join(build, 'voice-fixtures');
  fs.mkdirSync(dir, { recursive: true });
  const wav = path.join(dir, 'zh-speech.wav');
  if (!fs.existsSync(wav)) {
    const spoken = path.join(dir, `zh-speech-${process.pid}.tmp.wav`);
    execFileSync('espeak-ng', ['-v', 'cmn', '-s', '150', '-w', spoken, CHINESE_SENTENCE], { stdio: 'ignore' });
    fs.renameSync(spoken, wav);
  }
  const raw = path.join(dir, `zh-speech-${rate}-${channels}.s16`);
  if (!fs.existsSync(raw)) {
    const part = `${raw}.${process.pid}.tmp`;
    execFileSync('sox', [wav, '-t', 'raw', '-e', 'signed-integer', '-b', '16', '-L', '-r', String(rate), '-c', String(channels), part],
      { stdio: 'ignore' });
    fs.renameSync(part, raw);
  }
  return { wav, samples: fs.readFileSync(raw), rate, channels };
}

// A private PulseAudio daemon in `dir` with one pipe source "mic" (s16le, `rate`, `channels`)
// as its default source. `env.PULSE_SERVER` points an application at it. play(buffer) queues
// sound and resolves when its last byte went into the pipe (the speech's end); between plays
// the pipe gets silence, 10 ms at a time, as a microphone in a quiet room gives it.
export async function startMicrophone(children, dir, { rate = 48000, channels = 2 } = {}) {
  fs.mkdirSync(dir, { recursive: true, mode: 0o700 });
  const socket = path.join(dir, 'native');
  const daemonEnv = { ...process.env, HOME: dir, XDG_RUNTIME_DIR: dir };
  const daemon = children.spawn('/usr/bin/pulseaudio', ['-n', '--daemonize=no', '--exit-idle-time=-1', '--use-pid-file=no',
    '--disallow-exit=no', '--log-target=stderr', '-L', `module-native-protocol-unix socket=${socket} auth-anonymous=1`],
  { env: daemonEnv, stdio: ['ignore', 'ignore', 'pipe'] });
  let log = '';
  daemon.stderr.on('data', (d) => (log = (log + d).slice(-4000)));
  const env = { PULSE_SERVER: `unix:${socket}` };
  const pactl = (...args) => execFileSync('/usr/bin/pactl', args, {
    env: { ...process.env, ...env }, encoding: 'utf8', timeout: 10000, stdio: ['ignore', 'pipe', 'pipe'],
  });
  await until(() => {
    if (daemon.exitCode !== null) throw new Error(`pulseaudio ended: ${log.trim()}`);
    try {
      pactl('info');
      return true;
    } catch {
      return false;
    }
  }, 'the audio server', 20000, 50);

  const fifo = path.join(dir, 'mic.fifo');
  const bytesPerSecond = rate * channels * 2;
  const queue = [];
  let fd = null;
  let module = null;
  let timer = null;

  const feed = (start) => {
    let sent = 0;
    timer = setInterval(() => {
      if (fd === null) return;
      const due = Math.floor(((Date.now() - start) / 1000) * bytesPerSecond / (channels * 2)) * channels * 2;
      while (sent < due) {
        let chunk;
        let item = queue[0];
        if (item) {
          chunk = item.data.subarray(item.at, item.at + Math.min(due - sent, item.data.length - item.at));
        } else {
          chunk = Buffer.alloc(Math.min(due - sent, bytesPerSecond / 10));
        }
        let n;
        try {
          n = fs.writeSync(fd, chunk);
        } catch (e) {
          if (e.code === 'EAGAIN') break;
          // The source went away (unloaded): nothing reads any more.
          fs.closeSync(fd);
          fd = null;
          break;
        }
        sent += n;
        if (item) {
          item.at += n;
          if (item.at >= item.data.length) {
            queue.shift();
            item.resolve(Date.now());
          }
        }
        if (n < chunk.length) break;
      }
      // A pipe that fell behind (a loaded machine) starts again from now rather than bursting.
      if (due - sent > bytesPerSecond) sent = due;
    }, 10);
  };

  const plug = () => {
    module = pactl('load-module', 'module-pipe-source', 'source_name=mic', `file=${fifo}`, 'format=s16le', `rate=${rate}`,
      `channels=${channels}`).trim();
    pactl('set-default-source', 'mic');
    fd = fs.openSync(fifo, fs.constants.O_WRONLY | fs.constants.O_NONBLOCK);
  };
  plug();
  feed(Date.now());

  return {
    env,
    rate,
    channels,
    pactl,
    // Sound into the microphone; resolves with the time (Date.now()) its last byte went in.
    play(data) {
      return new Promise((resolve) => queue.push({ data, at: 0, resolve }));
    },
    // The microphone pulled out: its source unloaded, so streams on it have nowhere to go.
    unplug() {
      if (module !== null) pactl('unload-module', module);
      module = null;
      if (fd !== null) {
        try {
          fs.closeSync(fd);
        } catch {}
        fd = null;
      }
    },
    // Plugged in again.
    async replug() {
      if (module === null) plug();
      await sleep(100);
    },
    stop() {
      clearInterval(timer);
      if (fd !== null) fs.closeSync(fd);
      fd = null;
    },
  };
}

// Publishes the fake voice component with `script` on the test backend.
export async function publishVoice(first, ca, build, dir, script, opts = {}) {
  const entry = fakeVoiceEntry({ build, dir, script, ...opts });
  await postTls(first.base, '/__components', { voice: entry }, ca);
  return entry;
}

// The byte size of a published entry's files, as the gate counts them.
export function entryBytes(entry) {
  return entry.files.reduce((n, f) => n + fs.statSync(f.path).size, 0);
}
