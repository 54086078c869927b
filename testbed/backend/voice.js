// The voice component as the test backend publishes it, built from the fake speech library of a
// build tree: the library itself, a model file that is the fake's JSON script (the fake reads
// its behaviour from it), a small tokens.txt, and the real libonnxruntime.so of the pinned
// speech package, so the download carries a file of the real size. The result is an entry for
// POST /__components ({"voice": entry}).
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));

// The version the voice host accepts.
export const VOICE_VERSION = '2.0.1';

// The pinned speech package's folder (scripts/setup installs it).
export const speechPackage = path.join(here, '..', 'speech', 'node_modules', 'sherpa-onnx-linux-x64');

// The fake library of a build tree.
export const fakeSpeechLibrary = (build) => path.join(build, 'standins', 'speech', 'libsherpa-onnx-c-api.so');

let made = 0;

// Writes `script` (the fake's members: "texts", "null", "decode_ms", "log", …) as a model file in
// `dir` and returns the component entry.
export function fakeVoiceEntry({ build, dir, script = {}, version = VOICE_VERSION }) {
  fs.mkdirSync(dir, { recursive: true });
  const model = path.join(dir, `model-${++made}.json`);
  fs.writeFileSync(model, JSON.stringify(script));
  const tokens = path.join(dir, 'tokens.txt');
  if (!fs.existsSync(tokens)) fs.writeFileSync(tokens, '<blk> 0\n<sos/eos> 1\n今 2\n天 3\n');
  return {
    version,
    files: [
      { name: 'libsherpa-onnx-c-api.so', path: fakeSpeechLibrary(build) },
      { name: 'model.int8.onnx', path: model },
      { name: 'tokens.txt', path: tokens },
      { name: 'libonnxruntime.so', path: path.join(speechPackage, 'libonnxruntime.so') },
    ],
  };
}
