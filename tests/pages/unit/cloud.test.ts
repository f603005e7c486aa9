// The cloud route's rules: PKCE, the sign-in address, the stored pair and its reuse, the callback with its
// code exchange, reachability and the identity the engine tells. The maker's sites are stood in for by a
// fetch stub (nothing leaves the machine); the engine is the fake engine on 127.0.0.1.
import fs from 'node:fs';
import { startFakeEngine } from '../harness/fake-engine.mjs';
import { base64url, challengeOf, newState, newVerifier } from '../../../boot/setup/src/flow/pkce';
import { ACCOUNT_SITE_ORIGIN, KAVELO_CLOUD } from '../../../boot/setup/src/lib/hosts';

const g = globalThis as Record<string, unknown>;
const NOW = Date.parse('2026-09-05T10:00:00Z');

/** The page's local storage, as a plain map. */
function stubStorage() {
  const m = new Map<string, string>();
  vi.stubGlobal('localStorage', {
    getItem: (k: string) => m.get(k) ?? null,
    setItem: (k: string, v: string) => void m.set(k, String(v)),
    removeItem: (k: string) => void m.delete(k),
  });
  return m;
}

/** A page bridge whose open_external records what it was asked to open. */
function bridgeOpening(answers: Record<string, unknown> = {}) {
  const opened: string[] = [];
  g.__KAVELO_BRIDGE__ = {
    core: {
      invoke: (cmd: string, args: { url: string }) => {
        if (cmd === 'open_external') return Promise.resolve(void opened.push(args.url));
        return cmd in answers ? Promise.resolve(answers[cmd]) : Promise.reject(`not scripted: ${cmd}`);
      },
    },
  };
  return opened;
}

async function load() {
  vi.resetModules();
  return import('../../../boot/setup/src/flow/cloud');
}

afterEach(() => {
  delete g.__KAVELO_BRIDGE__;
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

describe('PKCE', () => {
  test('verifier, state and challenge have their lengths and the base64url alphabet', async () => {
    const v = newVerifier();
    expect(v).toMatch(/^[A-Za-z0-9_-]{43}$/);
    expect(newState()).toMatch(/^[A-Za-z0-9_-]{22}$/);
    expect(await challengeOf(v)).toMatch(/^[A-Za-z0-9_-]{43}$/);
    expect(newVerifier()).not.toBe(v);
  });

  test('the example of RFC 7636, appendix B', async () => {
    const octets = [116, 24, 223, 180, 151, 153, 224, 37, 79, 250, 96, 125, 216, 173, 187, 186, 22, 212, 37, 77, 105, 214, 191, 240, 91, 88, 5, 88, 83, 132, 141, 121];
    const verifier = base64url(new Uint8Array(octets));
    expect(verifier).toBe('dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk');
    expect(await challengeOf(verifier)).toBe('E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM');
  });
});

describe('the sign-in address', () => {
  test('its query in order, each value encoded as a URI component', async () => {
    const { signInAddress } = await load();
    expect(signInAddress('st_-8', 'ch+/=', ' anna+test@acme.nl ')).toBe(
      `${ACCOUNT_SITE_ORIGIN}/login/?redirect=kavelo%3A%2F%2Fauth&state=st_-8&code_challenge=ch%2B%2F%3D&code_challenge_method=S256&login_hint=anna%2Btest%40acme.nl`,
    );
    expect(signInAddress('s', 'c', "o'neil(x)!~*@ex.nl")).toMatch(/&login_hint=o'neil\(x\)!~\*%40ex\.nl$/);
  });

  test.each(['', '   ', 'anna@', '@acme.nl', 'anna smit@acme.nl', 'a@b@c.nl'])('no login_hint for %j', async (email) => {
    const { signInAddress } = await load();
    expect(signInAddress('s', 'c', email)).not.toContain('login_hint');
  });

  test.each([
    ['', true],
    ['anna@acme.nl', true],
    ['anna smit@acme.nl', true],
    ['anna@acme', false],
    ['anna', false],
    [' ', false],
  ])('Next with the field %j: %s', async (typed, enabled) => {
    const { emailAcceptable } = await load();
    expect(emailAcceptable(typed)).toBe(enabled);
  });
});

describe('starting a sign-in', () => {
  test('a pair younger than ten minutes is reused and not rewritten; at ten minutes a new one is made', async () => {
    vi.useFakeTimers({ toFake: ['Date'] });
    vi.setSystemTime(NOW);
    const store = stubStorage();
    const opened = bridgeOpening();
    const { startCloudSignIn } = await load();
    await startCloudSignIn('anna@acme.nl');
    const first = store.get('kavelo_pkce')!;
    expect(JSON.parse(first)).toMatchObject({ at: NOW });

    vi.setSystemTime(NOW + 599_999);
    await startCloudSignIn('anna@acme.nl');
    expect(opened[1]).toBe(opened[0]);
    expect(store.get('kavelo_pkce')).toBe(first);

    vi.setSystemTime(NOW + 600_000);
    await startCloudSignIn('anna@acme.nl');
    const third = new URL(opened[2]).searchParams;
    const before = new URL(opened[0]).searchParams;
    expect(third.get('state')).not.toBe(before.get('state'));
    expect(third.get('code_challenge')).not.toBe(before.get('code_challenge'));
    expect(JSON.parse(store.get('kavelo_pkce')!)).toMatchObject({ state: third.get('state'), at: NOW + 600_000 });
    // The challenge opened is the one of the stored verifier.
    expect(third.get('code_challenge')).toBe(await challengeOf(JSON.parse(store.get('kavelo_pkce')!).verifier));
  });

  test.each([
    ['without at', { verifier: 'v', state: 's' }],
    ['without a state', { verifier: 'v', at: NOW }],
    ['unreadable', '{not json'],
  ])('a stored record %s is not reused', async (_name, record) => {
    vi.useFakeTimers({ toFake: ['Date'] });
    vi.setSystemTime(NOW);
    const store = stubStorage();
    store.set('kavelo_pkce', typeof record === 'string' ? record : JSON.stringify(record));
    const opened = bridgeOpening();
    const { startCloudSignIn } = await load();
    await startCloudSignIn('');
    expect(new URL(opened[0]).searchParams.get('state')).toMatch(/^[A-Za-z0-9_-]{22}$/);
  });
});

describe('the callback', () => {
  /** The account website's exchange, as a fetch stub recording its requests. */
  function exchange(status: number, body: unknown) {
    const seen: { url: string; init: RequestInit }[] = [];
    vi.stubGlobal('fetch', async (url: string, init: RequestInit) => {
      seen.push({ url, init });
      return new Response(JSON.stringify(body), { status, headers: { 'content-type': 'application/json' } });
    });
    return seen;
  }
  const pair = JSON.stringify({ verifier: 'the-verifier', state: 'st8', at: NOW });

  test('a matching state spends the pair, exchanges the code with the verifier and keeps the token', async () => {
    const store = stubStorage();
    store.set('kavelo_pkce', pair);
    const seen = exchange(200, { token: 'tok-1' });
    const { finishCloudSignIn } = await load();
    expect(await finishCloudSignIn('kavelo://auth?code=c%2B1&state=st8')).toBe(true);
    expect(seen).toHaveLength(1);
    expect(seen[0].url).toBe(`${ACCOUNT_SITE_ORIGIN}/app-auth.php?a=exchange`);
    expect(seen[0].init).toMatchObject({ method: 'POST', headers: { 'Content-Type': 'application/json' } });
    expect(JSON.parse(String(seen[0].init.body))).toEqual({ code: 'c+1', code_verifier: 'the-verifier' });
    expect(store.has('kavelo_pkce')).toBe(false);
    expect(store.get('kavelo_bearer_token')).toBe('tok-1');
  });

  test.each([
    ['a state that does not match keeps the pair', 'kavelo://auth?code=c&state=other', 200, { token: 't' }, true],
    ['no code keeps the pair', 'kavelo://auth?state=st8', 200, { token: 't' }, true],
    ['a URL that cannot be parsed', 'kavelo auth', 200, { token: 't' }, true],
    ['a refused code spends the pair', 'kavelo://auth?code=c&state=st8', 400, { error: 'invalid_grant' }, false],
    ['an answer without a token spends the pair', 'kavelo://auth?code=c&state=st8', 200, { token: '' }, false],
  ])('%s', async (_name, url, status, body, pairKept) => {
    const store = stubStorage();
    store.set('kavelo_pkce', pair);
    exchange(status, body);
    const { finishCloudSignIn } = await load();
    expect(await finishCloudSignIn(url)).toBe(false);
    expect(store.has('kavelo_pkce')).toBe(pairKept);
    expect(store.has('kavelo_bearer_token')).toBe(false);
  });

  test('a delivered URL is the text itself or the first of a list', async () => {
    const { deliveredUrl } = await load();
    expect([deliveredUrl('kavelo://auth?x'), deliveredUrl(['kavelo://a', 'b']), deliveredUrl([]), deliveredUrl(''), deliveredUrl(null)]).toEqual([
      'kavelo://auth?x',
      'kavelo://a',
      null,
      null,
      null,
    ]);
  });
});

describe('reachability', () => {
  test('any answer counts, also an error status; a network failure does not', async () => {
    const { cloudReachable } = await load();
    const asked: string[] = [];
    vi.stubGlobal('fetch', async (url: string) => (asked.push(url), new Response('down', { status: 503 })));
    expect(await cloudReachable()).toBe(true);
    expect(asked).toEqual([`${KAVELO_CLOUD}/api/health`]);
    vi.stubGlobal('fetch', async () => {
      throw new TypeError('Failed to fetch');
    });
    expect(await cloudReachable()).toBe(false);
  });

  test('no answer within 6 s is unreachable', async () => {
    vi.useFakeTimers();
    vi.stubGlobal('fetch', (_url: string, init: RequestInit) => new Promise((_resolve, reject) => init.signal!.addEventListener('abort', () => reject(new Error('aborted')))));
    const { cloudReachable } = await load();
    let result: boolean | null = null;
    void cloudReachable().then((r) => (result = r));
    await vi.advanceTimersByTimeAsync(5999);
    expect(result).toBeNull();
    await vi.advanceTimersByTimeAsync(1);
    expect(result).toBe(false);
  });
});

describe('identity', () => {
  const bare = { display_name: 'Anna Smit', email: 'anna@acme.nl', plan: 'team', tenant_name: 'Acme' };
  const expected = { displayName: 'Anna Smit', email: 'anna@acme.nl', plan: 'team', org: 'Acme' };
  test.each([
    ['bare', bare, expected],
    ['wrapped in user', { user: bare, data: { email: 'no' } }, expected],
    ['wrapped in data', { data: bare }, expected],
    ['no name and no e-mail', { plan: 3 }, { displayName: 'Tamrel', email: '', plan: '', org: '' }],
    ['the e-mail gives the name', { email: 'jan@x.nl', tenant: { name: 'X' } }, { displayName: 'jan', email: 'jan@x.nl', plan: '', org: 'X' }],
    ['name, organisation', { name: 'Jan', organization: 'Org' }, { displayName: 'Jan', email: '', plan: '', org: 'Org' }],
    ['company last', { company: 'Co' }, { displayName: 'Tamrel', email: '', plan: '', org: 'Co' }],
    ['not an object', { user: 'anna' }, null],
    ['a list', [bare], null],
    ['nothing', null, null],
  ])('%s', async (_name, answer, identity) => {
    const { identityOf } = await load();
    expect(identityOf(answer)).toEqual(identity);
  });

  test("the engine's answer with the token as bearer; a refusal gives none", async () => {
    const engine = await startFakeEngine({ routes: { 'GET /api/auth/tamrel/proxy/me': { json: { user: bare } } } });
    try {
      bridgeOpening({ engine_url_local: engine.url });
      const { cloudIdentity } = await load();
      expect(await cloudIdentity('tok-1')).toEqual(expected);
      expect(engine.requests[0].authorization).toBe('Bearer tok-1');
      engine.setRoute('GET /api/auth/tamrel/proxy/me', { status: 401, json: { detail: 'no' } });
      expect(await cloudIdentity('tok-1')).toBeNull();
    } finally {
      await engine.close();
    }
  });

  test('a plan shows with its first letter in upper case, beside the organisation', async () => {
    const { environmentOf } = await load();
    expect([environmentOf({ org: 'Acme', plan: 'team' }), environmentOf({ org: '', plan: 'pro' }), environmentOf({ org: 'Acme', plan: '' }), environmentOf({})]).toEqual([
      'Acme · Team',
      'Pro',
      'Acme',
      '',
    ]);
  });
});

test("the account website is one of the origins the shell opens in the browser", () => {
  const manifest = fs.readFileSync(new URL('../../../manifest/manifest.hpp', import.meta.url), 'utf8');
  const host = manifest.match(/kAccountSiteHost = "([^"]+)"/)?.[1];
  expect(`https://${host}`).toBe(ACCOUNT_SITE_ORIGIN);
});
