// Command line: see README.md.
export function parseArgs(argv) {
  const opts = {
    host: '127.0.0.1',
    port: 0,
    log: null,
    demo: false,
    upstreams: [],
    token: null,
    pk: true,
    name: 'Virelo 测试组织',
    rulesets: null,
    platform: 'aarch64-apple-darwin',
    exitWithStdin: false,
    tlsCert: null,
    tlsKey: null,
    tlsCa: null,
    components: null,
    modelBase: null,
    experts: null,
  };
  const need = (i, flag) => {
    if (i + 1 >= argv.length) throw new Error(`${flag} needs a value`);
    return argv[i + 1];
  };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    switch (a) {
      case '--port': opts.port = Number(need(i, a)); i++; break;
      case '--host': opts.host = need(i, a); i++; break;
      case '--log': opts.log = need(i, a); i++; break;
      case '--demo': opts.demo = true; break;
      case '--upstream': opts.upstreams.push(parseUpstream(need(i, a))); i++; break;
      case '--token': opts.token = need(i, a); i++; break;
      case '--no-pk': opts.pk = false; break;
      case '--name': opts.name = need(i, a); i++; break;
      case '--rulesets': opts.rulesets = need(i, a); i++; break;
      case '--platform': opts.platform = need(i, a); i++; break;
      case '--exit-with-stdin': opts.exitWithStdin = true; break;
      case '--tls-cert': opts.tlsCert = need(i, a); i++; break;
      case '--tls-key': opts.tlsKey = need(i, a); i++; break;
      case '--tls-ca': opts.tlsCa = need(i, a); i++; break;
      case '--components': opts.components = need(i, a); i++; break;
      case '--model-base': opts.modelBase = need(i, a); i++; break;
      case '--experts': opts.experts = need(i, a); i++; break;
      case '--help':
        process.stdout.write('usage: node server.js [--port N] [--host 127.0.0.1] [--log FILE] [--token T] [--no-pk]\n' +
          '       [--name NAME] [--rulesets DIR] [--platform NAME] [--exit-with-stdin] [--demo --upstream http:PORT|socks:PORT ...]\n' +
          '       [--tls-cert PEM --tls-key PEM [--tls-ca PEM]] [--components FILE] [--model-base URL] [--experts FILE]\n');
        process.exit(0);
      default:
        throw new Error(`unknown argument ${a}`);
    }
  }
  if (!Number.isInteger(opts.port) || opts.port < 0 || opts.port > 65535) throw new Error('--port must be 0..65535');
  if (!['127.0.0.1', 'localhost', '::1'].includes(opts.host)) throw new Error('--host must be a loopback address');
  if (!opts.tlsCert !== !opts.tlsKey) throw new Error('--tls-cert and --tls-key go together');
  if (opts.demo && opts.upstreams.length === 0) throw new Error('--demo needs at least one --upstream');
  return opts;
}

function parseUpstream(text) {
  const m = /^(http|socks):(\d{1,5})$/.exec(text);
  if (!m || Number(m[2]) < 1 || Number(m[2]) > 65535) throw new Error(`--upstream wants http:PORT or socks:PORT, got ${text}`);
  return { kind: m[1], port: Number(m[2]) };
}
