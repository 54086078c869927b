// GET /v1/profile: the signed profile with its sing-box outbounds and rules.
import { bearerOf, sendJson, sendSigned } from '../lib/respond.js';
import { iso, lineExpired } from '../lib/users.js';

const RULE_SETS = [
  'geosite-category-ads-all',
  'geosite-category-ai-!cn',
  'geosite-google',
  'geosite-geolocation-!cn',
  'geosite-cn',
  'geoip-cn',
];

// The nodes: in demo mode the local upstream proxies, otherwise loopback placeholders that
// nothing listens on.
function nodes(state) {
  const ups = state.opts.upstreams.length > 0
    ? state.opts.upstreams
    : [{ kind: 'http', port: 9 }, { kind: 'socks', port: 9 }];
  const names = ['香港 01', '日本 02', '新加坡 03', '美国 04', '台湾 05', '韩国 06'];
  return ups.map((u, i) => {
    const tag = i < names.length ? names[i] : `节点 ${String(i + 1).padStart(2, '0')}`;
    if (u.kind === 'socks') return { type: 'socks', tag, server: '127.0.0.1', server_port: u.port, version: '5' };
    return { type: 'http', tag, server: '127.0.0.1', server_port: u.port };
  });
}

export function singbox(state) {
  const base = state.base;
  const list = nodes(state);
  const tags = list.map((n) => n.tag);
  return {
    dns: {
      servers: [{ tag: 'local', address: 'local', detour: 'direct' }],
      rules: [{ clash_mode: 'direct', server: 'local' }, { clash_mode: 'global', server: 'local' }],
      final: 'local',
      strategy: 'ipv4_only',
    },
    outbounds: [
      { type: 'selector', tag: 'PROXY', outbounds: ['AUTO', ...tags, 'direct'], default: 'AUTO', interrupt_exist_connections: true },
      { type: 'urltest', tag: 'AUTO', outbounds: tags, url: `${base}/generate_204`, interval: '3m', tolerance: 50 },
      ...list,
      { type: 'direct', tag: 'direct' },
      { type: 'block', tag: 'block' },
    ],
    route: {
      rules: [
        { ip_is_private: true, outbound: 'direct' },
        { clash_mode: 'direct', outbound: 'direct' },
        { clash_mode: 'global', outbound: 'PROXY' },
        { rule_set: ['geosite-category-ads-all'], outbound: 'block' },
        { rule_set: ['geosite-category-ai-!cn', 'geosite-google', 'geosite-geolocation-!cn'], outbound: 'PROXY' },
        { rule_set: ['geosite-cn', 'geoip-cn'], outbound: 'direct' },
      ],
      rule_set: RULE_SETS.map((tag) => ({
        type: 'remote',
        tag,
        format: 'binary',
        url: `${base}/rulesets/${encodeURIComponent(tag)}.srs`,
        download_detour: 'direct',
        update_interval: '1d',
      })),
      final: 'PROXY',
      auto_detect_interface: true,
    },
  };
}

export function profileDocument(state, user) {
  if (state.profileReplace) return state.profileReplace;
  const doc = {
    name: state.opts.name,
    user: { id: user ? user.id : 'u-1001', expires_at: user ? iso(user.line_expires_ms) : '2030-12-31T23:59:59Z' },
    update_interval: 3600,
    endpoints: [state.base],
    app: { latest_version: '1.1.1', min_version: '1.0.0', download_url: `${state.base}/download/Virelo.dmg` },
    assistant: { base_url: state.opts.modelBase || `${state.base}/model/v1`, api_key: 'sk-testbed-managed', model: 'gpt-testbed' },
    singbox: singbox(state),
  };
  if (user && lineExpired(user)) doc.blocked = 'expired';
  return deepMerge(doc, state.profileMerge || {});
}

// Objects merge member by member; a null removes the member; anything else replaces.
export function deepMerge(base, patch) {
  if (patch === null || typeof patch !== 'object' || Array.isArray(patch)) return patch;
  const out = base !== null && typeof base === 'object' && !Array.isArray(base) ? { ...base } : {};
  for (const [k, v] of Object.entries(patch)) {
    if (v === null) delete out[k];
    else out[k] = deepMerge(out[k], v);
  }
  return out;
}

export const routes = [
  {
    method: 'GET',
    path: '/v1/profile',
    handle(state, req, res, ctx) {
      const token = bearerOf(req);
      if (!token || !state.tokens.has(token)) return sendJson(res, 401, { message: '激活码无效' });
      const user = state.tokens.get(token);
      const blocked = state.blocked || user.blocked;
      if (blocked) return sendJson(res, 403, { error: blocked });
      const text = JSON.stringify(profileDocument(state, user), null, 2) + '\n';
      return sendSigned(req, res, text, { signer: state.opts.pk ? state.signer : null, fault: ctx.fault });
    },
  },
];
