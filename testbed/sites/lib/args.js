// Command line: see README.md.
export function parseArgs(argv) {
  const opts = {
    host: '127.0.0.1',
    port: 0,
    log: null,
    tokens: [],
    backend: null,
    backendCa: null,
    domain: 'sites.localhost',
    tlsCert: null,
    tlsKey: null,
    exitWithStdin: false,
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
      case '--token': opts.tokens.push(need(i, a)); i++; break;
      case '--backend': opts.backend = need(i, a); i++; break;
      case '--backend-ca': opts.backendCa = need(i, a); i++; break;
      case '--domain': opts.domain = need(i, a); i++; break;
      case '--tls-cert': opts.tlsCert = need(i, a); i++; break;
      case '--tls-key': opts.tlsKey = need(i, a); i++; break;
      case '--exit-with-stdin': opts.exitWithStdin = true; break;
      case '--help':
        process.stdout.write('usage: node server.js [--port N] [--host 127.0.0.1] [--log FILE] [--token T ...]\n' +
          '       [--backend URL [--backend-ca PEM]] [--domain D] [--tls-cert PEM --tls-key PEM] [--exit-with-stdin]\n');
        process.exit(0);
      default:
        throw new Error(`unknown argument ${a}`);
    }
  }
  if (!Number.isInteger(opts.port) || opts.port < 0 || opts.port > 65535) throw new Error('--port must be 0..65535');
  if (!['127.0.0.1', 'localhost', '::1'].includes(opts.host)) throw new Error('--host must be a loopback address');
  if (!opts.tlsCert !== !opts.tlsKey) throw new Error('--tls-cert and --tls-key go together');
  if (!/^[a-z0-9.-]+(:\d{1,5})?$/.test(opts.domain)) throw new Error('--domain must be a host name');
  if (opts.backend && !/^https?:\/\/(127\.0\.0\.1|localhost|\[::1\])(:\d+)?\/?$/.test(opts.backend)) {
    throw new Error('--backend must be a loopback http(s) base');
  }
  if (opts.tokens.length === 0 && !opts.backend) throw new Error('give --token or --backend: no request could be let in');
  return opts;
}
