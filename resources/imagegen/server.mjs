#!/usr/bin/env node
// The agent's image-generation tool: an MCP server on standard input and output (one JSON-RPC
// message per line). Its one tool draws a picture through the model service's
// "/images/generations" and saves it in the image folder. The agent passes the endpoint, the
// key and the folder on in QEL_BASE_URL, QEL_API_KEY and QEL_IMAGE_DIR.
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';

const PROTOCOL = '2025-06-18';
const TOOL = {
  name: 'generate_image',
  description: '根据文字描述生成一张图片，保存到图片文件夹，返回文件路径。',
  inputSchema: {
    type: 'object',
    properties: {
      prompt: { type: 'string', description: '图片的描述' },
      size: { type: 'string', enum: ['1024x1024', '1536x1024', '1024x1536'], description: '尺寸' },
      name: { type: 'string', description: '文件名（不含扩展名），可省略' },
    },
    required: ['prompt'],
  },
};

function send(message) {
  process.stdout.write(JSON.stringify({ jsonrpc: '2.0', ...message }) + '\n');
}

// A file name of our own: no folder parts from the caller, and never over an existing file.
function freeFile(dir, wanted) {
  const base = (wanted || '').replace(/[\/\\\0]/g, '').replace(/^\.+/, '').slice(0, 80) || `image-${Date.now()}`;
  for (let i = 1; i < 1000; i++) {
    const name = i === 1 ? `${base}.png` : `${base} ${i}.png`;
    try {
      const fd = fs.openSync(path.join(dir, name), fs.constants.O_WRONLY | fs.constants.O_CREAT | fs.constants.O_EXCL | fs.constants.O_NOFOLLOW, 0o644);
      return { fd, file: path.join(dir, name) };
    } catch (e) {
      if (e.code !== 'EEXIST') throw e;
    }
  }
  throw new Error('没有空闲的文件名');
}

async function generate(args) {
  const base = (process.env.QEL_BASE_URL || '').replace(/\/+$/, '');
  const key = (process.env.QEL_API_KEY || '').trim();
  const dir = process.env.QEL_IMAGE_DIR || '';
  if (!base || !key) throw new Error('没有配置模型服务地址或 API Key');
  if (!dir) throw new Error('没有配置图片文件夹');
  if (typeof args.prompt !== 'string' || !args.prompt.trim()) throw new Error('prompt 不能为空');
  const res = await fetch(`${base}/images/generations`, {
    method: 'POST',
    headers: { Authorization: `Bearer ${key}`, 'Content-Type': 'application/json' },
    body: JSON.stringify({ model: 'gpt-image-2', prompt: args.prompt, n: 1, size: args.size || '1024x1024', quality: 'medium' }),
    signal: AbortSignal.timeout(180_000),
  });
  const text = await res.text();
  if (!res.ok) throw new Error(`生成图片失败：HTTP ${res.status} ${text.slice(0, 200)}`);
  const b64 = JSON.parse(text)?.data?.[0]?.b64_json;
  if (typeof b64 !== 'string') throw new Error('生图响应里没有图片');
  fs.mkdirSync(dir, { recursive: true });
  const { fd, file } = freeFile(dir, args.name);
  try {
    fs.writeSync(fd, Buffer.from(b64, 'base64'));
  } finally {
    fs.closeSync(fd);
  }
  return file;
}

async function handle(msg) {
  const { id, method, params } = msg;
  if (id === undefined) return; // notifications need no answer
  switch (method) {
    case 'initialize':
      return send({ id, result: { protocolVersion: params?.protocolVersion || PROTOCOL, capabilities: { tools: {} }, serverInfo: { name: 'virelo-imagegen', version: '1.0.0' } } });
    case 'ping':
      return send({ id, result: {} });
    case 'tools/list':
      return send({ id, result: { tools: [TOOL] } });
    case 'tools/call': {
      if (params?.name !== TOOL.name) return send({ id, error: { code: -32602, message: `unknown tool ${params?.name}` } });
      try {
        const file = await generate(params.arguments || {});
        return send({ id, result: { content: [{ type: 'text', text: `图片已保存：${file}` }] } });
      } catch (e) {
        return send({ id, result: { isError: true, content: [{ type: 'text', text: String(e.message || e) }] } });
      }
    }
    default:
      return send({ id, error: { code: -32601, message: `method not found: ${method}` } });
  }
}

const lines = readline.createInterface({ input: process.stdin });
lines.on('line', (line) => {
  if (!line.trim()) return;
  let msg;
  try {
    msg = JSON.parse(line);
  } catch {
    return send({ id: null, error: { code: -32700, message: 'parse error' } });
  }
  handle(msg).catch((e) => send({ id: msg.id ?? null, error: { code: -32603, message: String(e.message || e) } }));
});
lines.on('close', () => process.exit(0));
