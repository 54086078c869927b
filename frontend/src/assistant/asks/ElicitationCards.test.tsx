import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { fakeBridge } from '../../../test/fake-bridge.ts';
import { ask, viewStore } from '../../../test/viewStore.ts';
import { ChatView } from '../chat/ChatView.tsx';

const ELICIT = 'mcpServer/elicitation/request';

function show(params: Record<string, unknown>) {
  const store = viewStore({ activeId: 't1' });
  store.patchThread('t1', { asks: [ask(1, ELICIT, params)] });
  const view = render(<ChatView store={store} showToast={() => {}} />);
  return { store, view };
}

const meta = (kind: string, over: Record<string, unknown> = {}) => ({
  'virelo/kind': kind,
  'virelo/ask': 'ask-1',
  'virelo/url': 'https://shop.example.cn/login?x=1',
  ...over,
});

const schema = {
  type: 'object',
  properties: {
    user: { type: 'string', title: '账号' },
    pass: { type: 'string', title: '登录密码', description: '区分大小写' },
    plan: { type: 'string', enum: ['a', 'b'], enumNames: ['月付', '年付'] },
    keep: { type: 'boolean', title: '记住我' },
  },
  required: ['user'],
};

async function rsaKey() {
  const pair = await crypto.subtle.generateKey(
    { name: 'RSA-OAEP', modulusLength: 2048, publicExponent: new Uint8Array([1, 0, 1]), hash: 'SHA-256' },
    true,
    ['encrypt', 'decrypt'],
  );
  const spki = new Uint8Array(await crypto.subtle.exportKey('spki', pair.publicKey));
  return { pair, b64: btoa(String.fromCharCode(...spki)) };
}

describe('the helper cards', () => {
  it.each([
    ['扫好了', { action: 'accept', content: {}, _meta: null }],
    ['不扫了', { action: 'decline', content: null, _meta: null }],
  ])('the QR card answers %s', (button, result) => {
    fakeBridge().answer('assistant_read_image', 'data:image/png;base64,AAAA');
    const { store } = show({ serverName: 'playwright', message: '', _meta: meta('qr', { 'virelo/qr': '/tmp/qr.png' }) });
    expect(screen.getByText('请用手机扫码')).toBeTruthy();
    expect(screen.getByText('二维码来自 shop.example.cn')).toBeTruthy();
    expect(screen.getByText(/扫成功了这里会自己收起/)).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: button }));
    expect(store.calls('answer').map((c) => c[1])).toEqual([result]);
  });

  it('shows the act card with its page', () => {
    const { store } = show({ serverName: 'computer', message: '请在页面上完成验证', _meta: meta('act', { 'virelo/url': undefined, 'virelo/app': 'Safari' }) });
    expect(screen.getByText('在 Safari')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: '我弄好了' }));
    expect(store.calls('answer')[0]![1]).toEqual({ action: 'accept', content: {}, _meta: null });
  });

  it('seals a secret field for the page, and keeps the form on a value that is too long', async () => {
    const { pair, b64 } = await rsaKey();
    const { store } = show({
      serverName: 'playwright',
      message: '登录网店',
      requestedSchema: schema,
      _meta: meta('form', { 'virelo/key': b64, 'virelo/submit': '登录' }),
    });
    expect(screen.getByText('要填进 shop.example.cn')).toBeTruthy();
    expect(screen.getByText(/密码只填进去，不会发给 AI。填完会点页面上的「登录」。网站或按钮不对就点「不填」。/)).toBeTruthy();
    const submit = screen.getByRole('button', { name: '填进去' }) as HTMLButtonElement;
    expect(submit.disabled).toBe(true);
    const pass = screen.getByLabelText('登录密码') as HTMLInputElement;
    expect(pass.type).toBe('password');
    fireEvent.click(screen.getByRole('button', { name: '显示' }));
    expect(pass.type).toBe('text');

    fireEvent.change(screen.getByLabelText('账号'), { target: { value: 'me' } });
    fireEvent.change(pass, { target: { value: 'x'.repeat(191) } });
    await act(async () => fireEvent.click(submit));
    await waitFor(() => expect(screen.getByText('内容太长了（最多 190 个字节），请直接在浏览器里输入')).toBeTruthy());
    expect(store.calls('answer')).toEqual([]);

    fireEvent.change(pass, { target: { value: '开门'.repeat(3) } });
    fireEvent.click(screen.getByLabelText('记住我'));
    await act(async () => fireEvent.click(submit));
    await waitFor(() => expect(store.calls('answer')).toHaveLength(1));
    const result = store.calls('answer')[0]![1] as { action: string; content: Record<string, unknown> };
    expect(result.action).toBe('accept');
    expect(result.content.user).toBe('me');
    expect(result.content.plan).toBe('a');
    expect(result.content.keep).toBe(true);
    const sealed = String(result.content.pass);
    expect(sealed.startsWith('virelo-enc:')).toBe(true);
    const bytes = Uint8Array.from(atob(sealed.slice('virelo-enc:'.length)), (c) => c.charCodeAt(0));
    const plain = await crypto.subtle.decrypt({ name: 'RSA-OAEP' }, pair.privateKey, bytes);
    expect(new TextDecoder().decode(plain)).toBe('开门开门开门');
  });

  it('submits a plain form without meta as typed', async () => {
    const { store } = show({ serverName: 'notes', message: '', requestedSchema: { properties: { n: { type: 'integer', title: '数量' }, s: { type: 'string' } } } });
    expect(screen.getByText('请填写')).toBeTruthy();
    fireEvent.change(screen.getByLabelText('数量'), { target: { value: '3' } });
    await act(async () => fireEvent.click(screen.getByRole('button', { name: '提交' })));
    await waitFor(() => expect(store.calls('answer')).toHaveLength(1));
    expect(store.calls('answer')[0]![1]).toEqual({ action: 'accept', content: { n: 3 }, _meta: null });
  });

  it('declines a form with 不填', () => {
    const { store } = show({ serverName: 'notes', message: '填一下', requestedSchema: schema });
    fireEvent.click(screen.getByRole('button', { name: '不填' }));
    expect(store.calls('answer')[0]![1]).toEqual({ action: 'decline', content: null, _meta: null });
  });
});
