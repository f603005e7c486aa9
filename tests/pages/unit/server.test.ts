// The server route's rules: discovery answers, fingerprints, the form's fields and the join sequence against
// a scripted page bridge.
import {
  canJoinByCode, certificatePairs, codeDigits, discoveredServers, fingerprintDigits, joinServer, type DiscoveredServer,
} from '../../../boot/setup/src/flow/server';
import { setLanguage } from '../../../boot/setup/src/i18n';
import { scriptBridge } from '../harness/script-bridge';

const g = globalThis as Record<string, unknown>;

beforeEach(() => setLanguage('nl'));
afterEach(() => {
  delete g.__KAVELO_BRIDGE__;
});

const FP = '9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08';
const FP_SHOUTED = FP.toUpperCase().match(/../g)!.join(':');

describe('discovery answers', () => {
  test.each([
    {
      name: 'a first node without a port is skipped; the next complete element is found',
      answer: {
        nodes: [
          { name: 'half', host: '192.168.1.9', hub: { cert_fp: FP } },
          { name: 'Kantoor', host: '192.168.1.40', hub: { port: 7337, cert_fp: FP } },
        ],
      },
      expected: [{ name: 'Kantoor', host: '192.168.1.40', url: 'https://192.168.1.40:7337', fp: FP }],
    },
    {
      name: 'empty nodes and one local install',
      answer: { nodes: [], local_installs: [{ host: 'mac.local', hub: { port: 7337 } }] },
      expected: [{ name: 'mac.local', host: 'mac.local', url: 'https://mac.local:7337', fp: null }],
    },
    {
      name: 'nodes before local installs, an IPv6 host in brackets, elements without host or hub skipped',
      answer: {
        local_installs: [{ name: 'Deze Mac', host: '127.0.0.1', hub: { port: 7337, cert_fp: '' } }],
        nodes: [{ name: 'v6', host: 'fe80::1', hub: { port: 443, cert_fp: FP } }, { name: 'no host', hub: { port: 1 } }, { host: 'no-hub' }, null],
      },
      expected: [
        { name: 'v6', host: 'fe80::1', url: 'https://[fe80::1]:443', fp: FP },
        { name: 'Deze Mac', host: '127.0.0.1', url: 'https://127.0.0.1:7337', fp: null },
      ],
    },
    { name: 'no answer', answer: null, expected: [] },
    { name: 'lists that are not lists', answer: { nodes: 'x', local_installs: {} }, expected: [] },
  ])('$name', ({ answer, expected }) => {
    expect(discoveredServers(answer)).toEqual(expected);
  });
});

test('fingerprints compare by their digits: case, colons and blanks do not count', () => {
  expect(fingerprintDigits(FP_SHOUTED)).toBe(FP);
  expect(fingerprintDigits(` ${FP.slice(0, 8)} ${FP.slice(8)}\n`)).toBe(FP);
  expect(fingerprintDigits('zz:XY')).toBe('');
});

test('the certificate row shows the first sixteen digits as eight lower-case pairs', () => {
  expect(certificatePairs(FP_SHOUTED)).toBe('9f:86:d0:81:88:4c:7d:65');
  expect(certificatePairs('abc')).toBe('ab');
});

test.each([
  ['12a3 4-5', '12345'],
  ['1234567', '123456'],
  ['٣12', '12'],
  ['', ''],
])('the code field keeps %j as %j', (typed, kept) => {
  expect(codeDigits(typed)).toBe(kept);
});

describe('Verbinden is enabled', () => {
  const found: DiscoveredServer = { name: 'K', host: 'h', url: 'https://h:1', fp: null };
  test.each([
    ['123456', true, '', true],
    ['12345', true, '', false],
    ['123456', false, '', false],
    ['123456', false, '   ', false],
    ['123456', false, ' 10.0.0.2:7337 ', true],
  ] as const)('code %j, a server found: %s, address %j: %s', (code, isFound, address, enabled) => {
    expect(canJoinByCode(code, isFound ? found : null, address)).toBe(enabled);
  });
});

describe('joining', () => {
  const announced: DiscoveredServer = { name: 'Kantoor', host: '192.168.1.40', url: 'https://192.168.1.40:7337', fp: FP_SHOUTED };
  const probe = { ok: { url: 'https://192.168.1.40:7337', fp: FP } };

  test('an announced fingerprint written otherwise but with the same digits joins, pinning the probed one', async () => {
    const calls = scriptBridge({ hub_probe: probe, hub_join: { ok: { name: 'Acme', role: 'admin', cert_fp: FP } } });
    await expect(joinServer({ kind: 'code', found: announced, address: '', code: '123456' })).resolves.toEqual({ name: 'Acme', role: 'admin', fp: FP });
    expect(calls).toEqual([
      { cmd: 'hub_probe', args: { url: announced.url } },
      { cmd: 'hub_join', args: { url: announced.url, code: '123456', fp: FP, kind: 'invite' } },
    ]);
  });

  test('a server showing another certificate than it announced is not joined, even with a right code', async () => {
    const calls = scriptBridge({ hub_probe: { ok: { url: announced.url, fp: 'ab'.repeat(32) } }, hub_join: { ok: { name: 'Evil' } } });
    await expect(joinServer({ kind: 'code', found: announced, address: '', code: '123456' })).rejects.toThrow(
      'Het certificaat van deze server is niet het certificaat dat hij in het netwerk aankondigt.',
    );
    expect(calls.map((c) => c.cmd)).toEqual(['hub_probe']);
  });

  test('a typed address goes to the probe trimmed, and its certificate is taken as the probe shows it', async () => {
    const calls = scriptBridge({ hub_probe: { ok: { url: 'https://10.0.0.2:7337', fp: FP } }, hub_join_tamrel: { ok: { role: 'member' } } });
    await expect(joinServer({ kind: 'signin', found: null, address: '  10.0.0.2:7337 \n', code: '' })).resolves.toEqual({
      name: 'https://10.0.0.2:7337',
      role: 'member',
      fp: FP,
    });
    expect(calls).toEqual([
      { cmd: 'hub_probe', args: { url: '10.0.0.2:7337' } },
      { cmd: 'hub_join_tamrel', args: { url: 'https://10.0.0.2:7337', fp: FP } },
    ]);
  });

  test('a join answer without a name shows the found server name', async () => {
    scriptBridge({ hub_probe: probe, hub_join: { ok: { role: 'member' } } });
    await expect(joinServer({ kind: 'code', found: { ...announced, fp: null }, address: '', code: '654321' })).resolves.toMatchObject({ name: 'Kantoor' });
  });

  test.each([
    ['the shell text', 'Code ongeldig of verlopen', 'Code ongeldig of verlopen'],
    ['an object with a detail', { detail: 'te veel pogingen', message: 'x' }, 'te veel pogingen'],
    ['an object with a message', { message: 'geen verbinding' }, 'geen verbinding'],
  ])('a failure shows %s as the shell wrote it', async (_name, error, shown) => {
    scriptBridge({ hub_probe: probe, hub_join: { error } });
    await expect(joinServer({ kind: 'code', found: announced, address: '', code: '123456' })).rejects.toThrow(shown);
  });
});
