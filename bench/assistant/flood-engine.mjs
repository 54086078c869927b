// A stand-in engine for the line benchmark: after the line "go" on its input it writes
// BENCH_LINES lines of BENCH_BYTES bytes, each carrying its number and the wall-clock time it
// was written at; after "big", one line of BENCH_BIG bytes of mostly Chinese text (as a long
// conversation's thread/resume answer is); and echoes anything else until its input ends.
import readline from 'node:readline';

const lines = Number(process.env.BENCH_LINES || 20000);
const bytes = Number(process.env.BENCH_BYTES || 300);

function flood() {
  let i = 0;
  const writeSome = () => {
    while (i < lines) {
      const head = JSON.stringify({ seq: i, t: Date.now(), pad: '' });
      const line = head.slice(0, -2) + 'x'.repeat(Math.max(0, bytes - head.length)) + '"}';
      i += 1;
      if (!process.stdout.write(line + '\n')) return process.stdout.once('drain', writeSome);
    }
  };
  writeSome();
}

const big = Number(process.env.BENCH_BIG || 500000);

function bigLine() {
  const text = '第一段：这是一段很长的历史，'.repeat(Math.ceil(big / 42)).slice(0, Math.floor(big / 3));
  process.stdout.write(`${JSON.stringify({ seq: 0, t: Date.now(), pad: text })}\n`);
}

const rl = readline.createInterface({ input: process.stdin });
rl.on('line', (l) => {
  if (l === 'go') flood();
  else if (l === 'big') bigLine();
  else process.stdout.write(`echo:${l}\n`);
});
rl.on('close', () => process.exit(0));
