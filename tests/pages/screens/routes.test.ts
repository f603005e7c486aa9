// The server and cloud routes in Chromium: the fake bridge stands in for the shell's joining commands and the
// deep link, the fake engine for discovery and identity, and routes of the test for the maker's two sites.
import type { Page, Route } from 'playwright-core';
import { healthy } from '../harness/browser.mjs';
import { next, type Opened, useHarness } from '../harness/suite';

const harness = useHarness();

const back = (t: Opened) => t.page.locator('footer .btn.ghost');
const phase = (t: Opened) => t.page.locator('section.screen').getAttribute('data-phase');

const FP = '9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08';
const ANNOUNCED = FP.toUpperCase().match(/../g)!.join(':');
const KANTOOR = { name: 'Kantoor', host: '192.168.1.40', hub: { port: 7337, cert_fp: ANNOUNCED } };
const URL_FOUND = 'https://192.168.1.40:7337';

describe('server route', () => {
  const open = (discover: unknown, answers: Record<string, unknown> = {}) =>
    harness().openInstaller({ hash: '#server', ...healthy({ answers, routes: { 'GET /api/network/discover': { json: discover } } }) });

  test('found server, code field filtering, join by code, connected with the certificate row', async () => {
    const t = await open(
      { nodes: [{ name: 'half', host: '10.0.0.9', hub: {} }, KANTOOR], local_installs: [] },
      { hub_probe: { ok: { url: URL_FOUND, fp: FP } }, hub_join: { ok: { name: 'Acme', role: 'admin', cert_fp: FP } } },
    );
    const code = t.page.locator('input[name="code"]');
    await code.waitFor();
    await expect(t.page.locator('h1').innerText()).resolves.toBe('Kavelo Server gevonden');
    await expect(t.page.getByTestId('found-server').innerText()).resolves.toBe('Kantoor\n192.168.1.40');
    expect(await t.page.locator('input[name="address"]').count()).toBe(0);
    await expect(code.evaluate((e) => e === document.activeElement)).resolves.toBe(true);

    await code.pressSequentially('12a3-4 5');
    await expect(code.inputValue()).resolves.toBe('12345');
    await expect(next(t).isDisabled()).resolves.toBe(true);
    await code.pressSequentially('67');
    await expect(code.inputValue()).resolves.toBe('123456');
    await expect(next(t).isEnabled()).resolves.toBe(true);
    await t.shot('server-found');

    await next(t).click();
    await expect.poll(() => phase(t)).toBe('connected');
    await expect(t.page.locator('h1').innerText()).resolves.toBe('Verbonden met Acme');
    await expect(t.page.getByTestId('server-rows').innerText()).resolves.toBe(
      'Server\nAcme\nCertificaat\n9f:86:d0:81:88:4c:7d:65\nTeam\nJe bent beheerder',
    );
    expect((await t.calls('hub_join'))[0].args).toEqual({ url: URL_FOUND, code: '123456', fp: FP, kind: 'invite' });
    await t.shot('server-connected');
    await next(t).click();
    await expect.poll(() => t.screen()).toBe('worker');
  });

  test('the certificate check runs with no buttons', async () => {
    const t = await open({ nodes: [KANTOOR] }, { hub_probe: { hang: true } });
    await t.page.locator('input[name="code"]').fill('123456');
    await next(t).click();
    await expect.poll(() => phase(t)).toBe('checking');
    await expect(t.page.getByRole('status').first().innerText()).resolves.toContain('Certificaat wordt gecontroleerd');
    expect(await t.page.locator('footer button').count()).toBe(0);
    await t.shot('server-checking');
  });

  test('an announced certificate that differs from the probed one stops the join, even with a right code', async () => {
    const t = await open({ nodes: [KANTOOR] }, { hub_probe: { ok: { url: URL_FOUND, fp: 'ab'.repeat(32) } }, hub_join: { ok: { name: 'Acme' } } });
    await t.page.locator('input[name="code"]').fill('123456');
    await next(t).click();
    await expect.poll(() => t.page.getByRole('alert').innerText()).toBe(
      'Het certificaat van deze server is niet het certificaat dat hij in het netwerk aankondigt.',
    );
    expect(await phase(t)).toBe('form');
    expect(await t.calls('hub_join')).toEqual([]);
    await expect(t.page.locator('input[name="code"]').inputValue()).resolves.toBe('123456');
  });

  test('none found: the typed address, trimmed, goes to the probe; the sign-in waits and Back keeps the fields', async () => {
    const t = await open(
      { nodes: [], local_installs: [] },
      { hub_probe: { ok: { url: 'https://10.0.0.2:7337', fp: FP } }, hub_join_tamrel: { hang: true } },
    );
    const address = t.page.locator('input[name="address"]');
    await address.waitFor();
    await expect(t.page.locator('h1').innerText()).resolves.toBe('Geen Kavelo Server gevonden');
    const link = t.page.getByRole('button', { name: 'meld je aan met je Tamrel-account' });
    await expect(link.isDisabled()).resolves.toBe(true);
    await address.fill('  10.0.0.2:7337 ');
    await link.click();
    await expect.poll(() => phase(t)).toBe('waiting');
    await expect(t.page.getByRole('status').first().innerText()).resolves.toContain('Wacht op je aanmelding bij Tamrel');
    expect((await t.calls('hub_probe'))[0].args).toEqual({ url: '10.0.0.2:7337' });
    expect((await t.calls('hub_join_tamrel'))[0].args).toEqual({ url: 'https://10.0.0.2:7337', fp: FP });
    await t.shot('server-waiting');
    await back(t).click();
    await expect.poll(() => phase(t)).toBe('form');
    await expect(address.inputValue()).resolves.toBe('  10.0.0.2:7337 ');
  });

  test('a shell failure shows as the shell wrote it; the form stays for another try', async () => {
    const t = await open({ nodes: [KANTOOR] }, { hub_probe: { ok: { url: URL_FOUND, fp: FP } }, hub_join: [{ error: 'Code ongeldig of verlopen' }, { ok: { role: 'member' } }] });
    await t.page.locator('input[name="code"]').fill('123456');
    await next(t).click();
    await expect.poll(() => t.page.getByRole('alert').innerText()).toBe('Code ongeldig of verlopen');
    await next(t).click();
    await expect.poll(() => phase(t)).toBe('connected');
    await expect(t.page.locator('h1').innerText()).resolves.toBe('Verbonden met Kantoor');
  });
});

describe('cloud route', () => {
  const CLOUD = 'https://kavelo.example';
  const ACCOUNT = 'https://tamrel.example';
  const CORS = { 'access-control-allow-origin': '*', 'access-control-allow-headers': 'content-type', 'access-control-allow-methods': 'GET, POST' };
  const IDENTITY = { user: { display_name: 'Anna Smit', email: 'anna@acme.nl', plan: 'team', tenant_name: 'Acme' } };

  /** The maker's service and the account website, answered inside the browser; nothing leaves the machine. */
  async function makerSites(page: Page, { health = 200, token = 'tok-1' }: { health?: number | 'down'; token?: string } = {}) {
    const exchanges: unknown[] = [];
    await page.route(`${CLOUD}/**`, (r: Route) => (health === 'down' ? r.abort('internetdisconnected') : r.fulfill({ status: health, headers: CORS, body: '{}' })));
    await page.route(`${ACCOUNT}/**`, (r: Route) => {
      if (r.request().method() === 'OPTIONS') return r.fulfill({ status: 204, headers: CORS });
      exchanges.push({ url: r.request().url(), body: r.request().postDataJSON() });
      return r.fulfill({ status: 200, headers: { ...CORS, 'content-type': 'application/json' }, body: JSON.stringify({ token }) });
    });
    return exchanges;
  }

  async function openCloud(opts: { storage?: Record<string, string>; answers?: Record<string, unknown> } = {}) {
    const t = await harness().openInstaller({
      storage: opts.storage,
      ...healthy({
        answers: { open_external: { ok: null }, stash_cloud_credentials: { ok: null }, 'plugin:deep-link|get_current': { ok: null }, ...opts.answers },
        routes: { 'GET /api/auth/tamrel/proxy/me': { json: IDENTITY } },
      }),
    });
    await t.page.locator('[data-option="cloud"]').click();
    await next(t).click();
    await expect.poll(() => t.screen()).toBe('cloud');
    return t;
  }
  const storageOf = (t: Opened, key: string) => t.page.evaluate((k) => localStorage.getItem(k), key);
  const openedUrls = async (t: Opened) => (await t.calls('open_external')).map((c: { args: { url: string } }) => c.args.url);

  test('sign in: waiting, a callback with another state is ignored back to the form, the same pair again, signed in', async () => {
    const t = await openCloud();
    const exchanges = await makerSites(t.page, { health: 503 });
    await t.page.locator('input[name="email"]').fill('anna smit@acme');
    await expect(next(t).isDisabled()).resolves.toBe(true);
    await t.page.locator('input[name="email"]').fill('anna@acme.nl');
    await next(t).click();
    await expect.poll(() => phase(t)).toBe('waiting');
    await expect(t.page.locator('.lead b').innerText()).resolves.toBe('anna@acme.nl');
    const [first] = await openedUrls(t);
    const q = new URL(first).searchParams;
    expect(first.startsWith(`${ACCOUNT}/login/?redirect=kavelo%3A%2F%2Fauth&state=`)).toBe(true);
    expect(q.get('login_hint')).toBe('anna@acme.nl');
    expect(q.get('code_challenge_method')).toBe('S256');
    await t.shot('cloud-waiting');

    // A callback that is not ours is ignored; one whose state differs sends the screen back, keeping the pair.
    await t.page.evaluate(() => (window as any).__fakeBridge.emit('deep-link://new-url', ['kavelo://other?code=x']));
    await t.page.evaluate(() => (window as any).__fakeBridge.emit('deep-link://new-url', ['kavelo://auth?code=x&state=wrong']));
    await expect.poll(() => phase(t)).toBe('form');
    expect(exchanges).toEqual([]);
    await expect(storageOf(t, 'kavelo_pkce')).resolves.toContain(q.get('state'));

    await next(t).click();
    await expect.poll(() => phase(t)).toBe('waiting');
    await t.page.getByRole('button', { name: 'Opnieuw openen' }).click();
    await expect.poll(() => t.page.locator('.toast').innerText()).toBe('Inlogpagina opnieuw geopend');
    expect(await openedUrls(t)).toEqual([first, first, first]);

    await t.page.evaluate((s) => (window as any).__fakeBridge.emit('deep-link://new-url', [`kavelo://auth?code=abc&state=${s}`]), q.get('state'));
    await expect.poll(() => phase(t)).toBe('signed-in');
    const verifier = exchanges.length === 1 ? (exchanges[0] as { body: { code_verifier: string } }).body.code_verifier : '';
    expect(exchanges).toEqual([{ url: `${ACCOUNT}/app-auth.php?a=exchange`, body: { code: 'abc', code_verifier: verifier } }]);
    expect(verifier).toMatch(/^[A-Za-z0-9_-]{43}$/);
    await expect(storageOf(t, 'kavelo_pkce')).resolves.toBeNull();
    await expect(storageOf(t, 'kavelo_bearer_token')).resolves.toBe('tok-1');
    const me = t.engine.requests.find((r: { path: string }) => r.path === '/api/auth/tamrel/proxy/me');
    expect(me.authorization).toBe('Bearer tok-1');
    expect((await t.calls('stash_cloud_credentials'))[0].args).toEqual({
      credentials: { token: 'tok-1', identity: { displayName: 'Anna Smit', email: 'anna@acme.nl', plan: 'team', org: 'Acme' } },
    });
    await expect(t.page.locator('h1').innerText()).resolves.toBe('Je bent aangemeld');
    await expect(t.page.locator('.lead').innerText()).resolves.toBe('Je werkt in de omgeving Acme, met het Team-pakket.');
    await expect(t.page.getByTestId('cloud-rows').innerText()).resolves.toBe(
      'Account\nanna@acme.nl\nOmgeving\nAcme · Team\nWaar je vragen heen gaan\nKavelo-cloud, Eindhoven\nOp deze computer\nNiets',
    );
    await t.shot('cloud-signed-in');
    await next(t).click();
    await expect.poll(() => t.screen()).toBe('worker');
  });

  test("the current deep link completes a sign-in whose pair is still fresh; without an identity the typed address shows", async () => {
    const pair = JSON.stringify({ verifier: 'v'.repeat(43), state: 'fresh-state', at: Date.parse('2026-09-05T09:55:00Z') });
    const t = await openCloud({
      storage: { kavelo_pkce: pair },
      answers: { 'plugin:deep-link|get_current': { ok: ['kavelo://auth?code=c1&state=fresh-state'] } },
    });
    t.engine.setRoute('GET /api/auth/tamrel/proxy/me', { status: 401, json: { detail: 'not signed in' } });
    const exchanges = await makerSites(t.page);
    await t.page.locator('input[name="email"]').fill(' jan@acme.nl ');
    await next(t).click();
    await expect.poll(() => phase(t)).toBe('signed-in');
    expect(new URL((await openedUrls(t))[0]).searchParams.get('state')).toBe('fresh-state');
    expect(exchanges).toEqual([{ url: `${ACCOUNT}/app-auth.php?a=exchange`, body: { code: 'c1', code_verifier: 'v'.repeat(43) } }]);
    expect((await t.calls('stash_cloud_credentials'))[0].args).toEqual({ credentials: { token: 'tok-1', identity: null } });
    await expect(t.page.locator('.lead').innerText()).resolves.toBe('Je bent aangemeld.');
    await expect(t.page.getByTestId('cloud-rows').innerText()).resolves.toBe(
      'Account\njan@acme.nl\nWaar je vragen heen gaan\nKavelo-cloud, Eindhoven\nOp deze computer\nNiets',
    );
  });

  test('unreachable: Back returns to the form, "Toch lokaal installeren" to the local route', async () => {
    const t = await openCloud();
    await makerSites(t.page, { health: 'down' });
    await next(t).click();
    await expect.poll(() => phase(t)).toBe('unreachable');
    await expect(t.page.locator('h1').innerText()).resolves.toBe('De Kavelo-cloud is niet bereikbaar');
    expect(await t.calls('open_external')).toEqual([]);
    await expect(storageOf(t, 'kavelo_pkce')).resolves.toBeNull();
    await t.shot('cloud-unreachable');
    await back(t).click();
    await expect.poll(() => phase(t)).toBe('form');
    await next(t).click();
    await expect.poll(() => phase(t)).toBe('unreachable');
    await next(t).click();
    await expect.poll(() => t.screen()).toBe('engine');
    await expect(t.page.locator('nav.rail').getAttribute('data-route')).resolves.toBe('local');
  });
});

test('finishing setup drops the cloud token from the page storage', async () => {
  const t = await harness().openInstaller({
    hash: '#update',
    storage: { kavelo_bearer_token: 'tok-1' },
    ...healthy({ answers: { team_status: { ok: { mode: 'local' } }, check_update: { ok: { status: 'none' } }, pending_update: { ok: null }, get_config: { ok: {} }, mark_setup_complete: { hang: true } } }),
  });
  await expect.poll(async () => (await t.calls('mark_setup_complete')).length).toBe(1);
  await expect(t.page.evaluate(() => localStorage.getItem('kavelo_bearer_token'))).resolves.toBeNull();
});
