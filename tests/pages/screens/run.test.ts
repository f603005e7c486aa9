// The run screen and the three error screens in Chromium, with the fake bridge, the fake engine and the
// page clock: a fetch under way with its estimate, pause and resume, a resumed record, and each way a run
// can stop.
import { healthy, RUN_ROUTES, sse } from '../harness/browser.mjs';
import { next, type Opened, useHarness } from '../harness/suite';

const harness = useHarness();

const PULL = 'POST /api/models/pull';
const button = (t: Opened, name: string) => t.page.getByRole('button', { name, exact: true });
const text = (t: Opened, id: string) => t.page.getByTestId(id).innerText();
// The log sits in a closed details box: its text is there, though not shown.
const logText = (t: Opened) => t.page.getByTestId('run-log').evaluate((e) => e.textContent ?? '');
const rows = (t: Opened) =>
  t.page.locator('.status-rows .row').evaluateAll((els) => els.map((e) => `${e.getAttribute('data-mark')} ${(e as HTMLElement).innerText.replace(/\n/g, ' | ')}`));
const stageMarks = (t: Opened) =>
  t.page.locator('.run-stage .run-line').evaluateAll((els) => els.map((e) => e.querySelector('[data-mark]')!.getAttribute('data-mark')));

// Nothing installed yet: both built-in models are fetched, and the fetch is held open for the test to feed.
const FETCHING = {
  ...RUN_ROUTES,
  'GET /api/models/installed': { json: { models: [] } },
  [PULL]: { chunks: [sse({ type: 'progress', status: 'pulling manifest' })], hold: true },
};
const layer = (completed: number) => sse({ type: 'progress', status: 'pulling 3f2e1d0c9b8a77665544', completed, total: 2.5e9 });

/** From the menu through the compute engine screen into the run. */
async function startRun(t: Opened) {
  await expect.poll(() => t.screen()).toBe('menu');
  await next(t).click();
  await expect.poll(() => t.screen()).toBe('engine');
  await next(t).click();
}

test('"run" mid-fetch: the estimate from the rate, model lines, gauges and the log; pause and resume', async () => {
  // Page time moves only when the test moves it, so the rate samples lie where the test puts them.
  const t = await harness().openInstaller(healthy({ routes: FETCHING, clock: 'paused' }));
  await startRun(t);
  await expect.poll(() => t.screen()).toBe('run');
  await expect.poll(() => t.engine.count('POST', '/api/models/pull')).toBe(1);
  t.engine.send(PULL, layer(0.5e9));
  await expect.poll(() => logText(t)).toContain('pulling 3f2e1d0c9b8a · 2,5 GB');
  // Samples of one moment: no estimate yet, the stage's label shows.
  await expect(text(t, 'run-status')).resolves.toBe('Modellen ophalen');
  await t.page.clock.runFor(5000);
  t.engine.send(PULL, layer(1.0e9));
  // 1 GB in 5 s; 4.84 GB left takes 24 s: under a minute shows 1.
  await expect.poll(() => text(t, 'run-status')).toBe('Nog ongeveer 1 minuut');
  await t.page.clock.runFor(20_000);
  t.engine.send(PULL, layer(1.2e9));
  // Only the last 20 s count: 0.2 GB in 20 s, and 4.64 GB left takes 464 s.
  await expect.poll(() => text(t, 'run-status')).toBe('Nog ongeveer 8 minuten');
  await expect(t.page.locator('.run-model').allInnerTexts()).resolves.toEqual([
    'Snelle, korte vragen\nqwen3:4b\n1,2 GB / 2,5 GB',
    'Algemene vragen\ngemma3:4b\n0,0 GB / 3,3 GB',
  ]);
  // The engine's 4 % and 68 % times 1.2 of 5.84 GB: 17.97 %, shown rounded down.
  await expect(text(t, 'run-percent')).resolves.toBe('17%');
  expect(await stageMarks(t)).toEqual(['done', 'working', 'idle', 'idle', 'idle', 'idle']);
  await expect(t.page.getByTestId('gauge-disk').innerText()).resolves.toBe('Schijf gebruikt\n1,2 GB');
  await expect.poll(() => t.page.getByTestId('gauge-memory').innerText()).toBe('Werkgeheugen\n3,2 GB / 32 GB');
  await t.page.locator('details summary').click();
  await t.shot('run-fetching');

  await button(t, 'Pauzeren').click();
  await expect.poll(() => text(t, 'run-status')).toBe('Gepauzeerd');
  await expect(t.page.locator('p.lead').innerText()).resolves.toBe(
    'Gepauzeerd. De volgende keer gaat het verder waar het stopte, ook na een herstart.',
  );
  expect((await t.calls('installer_keep_alive')).map((c) => c.args.on)).toEqual([true, false]);
  const saved = (await t.calls('setup_state_write')).at(-1)!.args;
  expect(saved).toMatchObject({
    name: 'install.json',
    value: { flow: 'installer-v3', kind: 'install', done: ['engine'], selection: ['qwen3:4b', 'gemma3:4b'], models: { 'qwen3:4b': { done: 1.2e9, total: 2.5e9, state: null } } },
  });
  // Events of the stopped fetch that still arrive change nothing.
  t.engine.send(PULL, layer(2.4e9));
  await t.page.clock.runFor(1000);
  await expect(text(t, 'run-percent')).resolves.toBe('17%');
  await t.shot('run-paused');

  t.engine.setRoute(PULL, { chunks: [sse({ type: 'done' })] });
  t.engine.setRoute('GET /api/models/installed', RUN_ROUTES['GET /api/models/installed']);
  await button(t, 'Hervatten').click();
  await t.runUntil(async () => (await t.screen()) === 'worker', 30);
  expect(t.engine.count('POST', '/api/models/pull')).toBe(3);
  await expect.poll(async () => (await t.calls('setup_state_write')).at(-1)!.args).toEqual({ name: 'install.json', value: null });
  expect((await t.calls('installer_attention')).length).toBe(1);
});

test('a paused record resumes on "run"; "Hervatten" goes on with the models', async () => {
  const record = {
    flow: 'installer-v3', kind: 'install', route: 'local', selection: ['qwen3:4b'], done: ['engine'],
    models: { 'qwen3:4b': { done: 1.2e9, total: 2.5e9, state: null, role: 'Snelle, korte vragen', gb: 2.5, same: false } },
    update: null, updated_at: '2026-09-05T09:00:00.000Z',
  };
  const t = await harness().openInstaller(
    healthy({ routes: { ...RUN_ROUTES, [PULL]: { chunks: [sse({ type: 'done' })] } }, answers: { setup_state_read: { ok: record } } }),
  );
  await expect.poll(() => t.screen()).toBe('run');
  await expect(t.page.locator('nav.rail').getAttribute('data-route')).resolves.toBe('local');
  await expect(text(t, 'run-status')).resolves.toBe('Gepauzeerd');
  expect(await stageMarks(t)).toEqual(['done', 'waiting', 'idle', 'idle', 'idle', 'idle']);
  await expect(t.page.locator('.run-model').allInnerTexts()).resolves.toEqual(['Snelle, korte vragen\nqwen3:4b\n1,2 GB / 2,5 GB']);
  expect(t.engine.count('POST', '/api/models/pull')).toBe(0);
  await t.shot('run-resumed-paused');

  await button(t, 'Hervatten').click();
  await expect.poll(() => t.screen()).toBe('worker');
  expect(t.engine.requests.filter((r) => r.path === '/api/models/pull').map((r) => JSON.parse(r.body))).toEqual([{ name: 'qwen3:4b' }]);
});

test('"err-net": counts down from 30 s and then tries again by itself', async () => {
  const t = await harness().openInstaller(
    healthy({
      routes: {
        ...FETCHING,
        // The first model comes in; the second stops part-way on a lost connection.
        [PULL]: [
          { chunks: [sse({ type: 'done' })] },
          { chunks: [layer(1.5e9), sse({ type: 'error', message: 'dial tcp: lookup registry.ollama.ai: no such host' })] },
        ],
      },
      answers: { get_config: { ok: { state_dir: '/Volumes/Data/kavelo' } } },
      // The count-down moves only when the test moves page time.
      clock: 'paused',
    }),
  );
  await startRun(t);
  await expect.poll(() => t.screen()).toBe('err-net');
  await expect(t.page.locator('h1').innerText()).resolves.toBe('Geen internetverbinding');
  await expect(t.page.locator('p.lead').innerText()).resolves.toBe(
    'Het ophalen is gestopt bij 4,0 van 5,8 GB. Zodra je weer verbinding hebt, gaat het vanzelf verder, vanaf waar het was.',
  );
  expect(await rows(t)).toEqual([
    'done Snelle, korte vragen | Binnen, je kunt het al gebruiken',
    // The engine's layer is smaller than the catalogue's size, which stays the expected size.
    'waiting Algemene vragen | 1,5 van 3,3 GB',
  ]);
  await expect(text(t, 'note')).resolves.toBe('Je kunt Kavelo nu al gebruiken met het model dat binnen is. Opnieuw over 30 s.');
  await t.page.locator('details summary').click();
  // The detail names where the record really is: the configured state folder.
  await expect.poll(() => text(t, 'detail')).toBe(
    'pull gemma3:4b · dial tcp: lookup registry.ollama.ai: no such host\nresume offset 1500000000 bytes bewaard in /Volumes/Data/kavelo/install.json',
  );
  await expect(button(t, 'Nu al beginnen').isVisible()).resolves.toBe(true);
  await t.page.clock.runFor(10_000);
  await expect.poll(() => text(t, 'note')).toBe('Je kunt Kavelo nu al gebruiken met het model dat binnen is. Opnieuw over 20 s.');
  await t.shot('err-net');

  // The connection is back: the retry at 0 s fetches the rest and the run goes on.
  t.engine.setRoute(PULL, { chunks: [sse({ type: 'done' })] });
  t.engine.setRoute('GET /api/models/installed', RUN_ROUTES['GET /api/models/installed']);
  await t.page.clock.runFor(20_000);
  await expect.poll(() => t.engine.count('POST', '/api/models/pull')).toBe(3);
  await t.runUntil(async () => (await t.screen()) === 'worker', 30);
});

test('"err-net" without a finished model offers only "Opnieuw proberen"; "Nu al beginnen" leaves the run for "worker"', async () => {
  const t = await harness().openInstaller(healthy({ routes: { ...FETCHING, [PULL]: { chunks: [sse({ type: 'error', message: 'offline' })] } } }));
  await startRun(t);
  await expect.poll(() => t.screen()).toBe('err-net');
  await expect(text(t, 'note')).resolves.toMatch(/^Wat al binnen is, blijft staan. Er gaat niets verloren. Opnieuw over \d+ s.$/);
  await expect(t.page.locator('footer button').allInnerTexts()).resolves.toEqual(['Opnieuw proberen']);
  await t.page.locator('details summary').click();
  await expect(text(t, 'detail')).resolves.toBe('pull qwen3:4b · offline');

  t.engine.setRoute(PULL, [{ chunks: [sse({ type: 'done' })] }, { chunks: [sse({ type: 'error', message: 'offline' })] }]);
  await button(t, 'Opnieuw proberen').click();
  await expect.poll(() => t.engine.count('POST', '/api/models/pull')).toBe(3);
  await expect.poll(() => t.screen()).toBe('err-net');
  await button(t, 'Nu al beginnen').click();
  await expect.poll(() => t.screen()).toBe('worker');
});

test('"err-space": refused before anything was fetched; its actions', async () => {
  const host = { chip: 'Apple M1', ram_gb: 16, free_gb: 6.5, os: 'macOS 15.1', documents: '/Users/anna/Documents' };
  const t = await harness().openInstaller(
    healthy({
      routes: { ...FETCHING, 'GET /api/setup/recommendations': { json: { fit: { verdict: 'fit', disk_free_gb: 6.5 }, models: [] } } },
      answers: { host_info: { ok: host }, open_storage_settings: [{ ok: null }, { error: 'refused' }] },
    }),
  );
  await startRun(t);
  await expect.poll(() => t.screen()).toBe('err-space');
  await expect(t.page.locator('h1').innerText()).resolves.toBe('Er is te weinig schijfruimte');
  // 2.5 + 3.34 GB of models and a 2 GB buffer against 6.5 GB free.
  await expect(t.page.locator('p.lead').innerText()).resolves.toBe(
    'Voor de gekozen set is 7,8 GB nodig. Er is nog 6,5 GB vrij, dus er moet 1,3 GB bij. Er is nog niets geïnstalleerd.',
  );
  expect(await rows(t)).toEqual([
    'idle Rekenmotor | Niet geïnstalleerd',
    'idle Snelle, korte vragen | Nog niet opgehaald',
    'idle Algemene vragen | Nog niet opgehaald',
  ]);
  await t.page.locator('details summary').click();
  await expect(text(t, 'detail')).resolves.toBe('vrij: 6,5 GB · nodig: 5,8 GB + 2 GB buffer\nstatfs: 6,5 GB free · need 5,8 GB + 2 GB buffer');
  expect(t.engine.count('POST', '/api/models/pull')).toBe(0);
  expect((await t.calls('installer_keep_alive')).length).toBe(0);
  await t.shot('err-space');

  await button(t, 'Ruimte bekijken').click();
  await expect.poll(() => t.page.locator('.toast').allInnerTexts()).toEqual(['Opslag-instellingen van macOS geopend']);
  await t.page.clock.runFor(3000);
  await button(t, 'Ruimte bekijken').click();
  await expect.poll(async () => (await t.calls('open_storage_settings')).length).toBe(2);
  await t.page.clock.runFor(500);
  expect(await t.page.locator('.toast').count()).toBe(0);

  // Still too little: the screen stays. Then the engine reports room, and the run starts.
  await button(t, 'Opnieuw controleren').click();
  // The check's last question is the models' fit; once it is asked the check has all its answers, so the
  // engine's answers below can only reach the next check.
  await expect.poll(() => t.engine.count('GET', '/api/v1/models/fit')).toBe(2);
  expect(t.engine.count('GET', '/api/setup/recommendations')).toBe(2);
  expect(await t.screen()).toBe('err-space');
  t.engine.setRoute('GET /api/setup/recommendations', { json: { fit: { verdict: 'fit', disk_free_gb: 80 }, models: [] } });
  t.engine.setRoute(PULL, { chunks: [sse({ type: 'done' })] });
  t.engine.setRoute('GET /api/models/installed', RUN_ROUTES['GET /api/models/installed']);
  await button(t, 'Opnieuw controleren').click();
  await expect.poll(() => t.screen()).toBe('worker');
});

test('"err-space" offers a smaller set', async () => {
  const host = { chip: 'Apple M1', ram_gb: 16, free_gb: 1, os: 'macOS 15.1', documents: null };
  const t = await harness().openInstaller(healthy({ routes: FETCHING, answers: { host_info: { ok: host } } }));
  await startRun(t);
  await expect.poll(() => t.screen()).toBe('err-space');
  await button(t, 'Kleinere set kiezen').click();
  await expect.poll(() => t.screen()).toBe('plan');
});

test('"err-perm": the engine install was refused; its actions', async () => {
  const manifest = {
    manifest_version: 1,
    engine: { version: '0.33.2', artifacts: { 'darwin-aarch64': { url: 'https://github.com/ollama/ollama/releases/download/v0.33.2/ollama-darwin.tgz', sha256: 'c'.repeat(64), size_mb: 151 } } },
    models: [{ id: 'qwen3:4b', role: 'fast', size_gb: 2.5, optional: false }],
  };
  const t = await harness().openInstaller(
    healthy({
      routes: { ...RUN_ROUTES, 'GET /api/setup/bundle-manifest': { json: manifest } },
      answers: {
        ollama_status: { ok: { installed: false, running: false, managed: false, supported: true } },
        ollama_install_managed: { error: { kind: 'perm', detail: 'mkdir /Users/anna/Library/Application Support/ai.kavelo.desktop/ollama/staging: permission denied' } },
        ollama_install_cancel: { ok: null },
      },
    }),
  );
  await startRun(t);
  await expect.poll(() => t.screen()).toBe('err-perm');
  expect((await t.calls('ollama_install_managed'))[0].args).toEqual({ url: manifest.engine.artifacts['darwin-aarch64'].url, sha256: 'c'.repeat(64) });
  expect((await t.calls('ollama_install_cancel')).length).toBe(1);
  await expect(t.page.locator('h1').innerText()).resolves.toBe('Kavelo kreeg geen toestemming');
  expect(await rows(t)).toEqual(['idle Rekenmotor | Niet geïnstalleerd', 'idle Modellen | Niet opgehaald']);
  await expect(text(t, 'note')).resolves.toBe('Wil je niets installeren? Met de Kavelo-cloud of een Kavelo Server werkt het ook.');
  await t.page.locator('details summary').click();
  await expect(text(t, 'detail')).resolves.toBe(
    'mkdir /Users/anna/Library/Application Support/ai.kavelo.desktop/ollama/staging: permission denied\nopgeruimd: de tijdelijke map van de installatie',
  );
  expect(await t.page.locator('.step').evaluateAll((els) => els.map((e) => e.getAttribute('data-mark')))).toEqual(['done', 'now', 'next', 'next', 'next']);
  await t.shot('err-perm');

  await button(t, 'Opnieuw vragen').click();
  await expect.poll(() => t.screen()).toBe('engine');
  await button(t, 'Terug').click();
  await expect.poll(() => t.screen()).toBe('menu');
});

test('"err-perm" in English: "Andere manier kiezen" goes back to the menu', async () => {
  const t = await harness().openInstaller({
    ...healthy({
      routes: RUN_ROUTES,
      answers: { ollama_status: { ok: { installed: true, running: false } }, ollama_start: { error: 'Failed to start ollama: exec format error' } },
    }),
    locale: 'en-GB',
  });
  await startRun(t);
  await expect.poll(() => t.screen()).toBe('err-perm');
  await expect(t.page.locator('p.lead').innerText()).resolves.toBe(
    'Without your permission the compute engine cannot be installed. Nothing was left behind on your computer.',
  );
  await t.page.locator('details summary').click();
  await expect(text(t, 'detail')).resolves.toBe('Failed to start ollama: exec format error\ncleaned up: the temporary folder of the installation');
  await t.shot('err-perm-en');
  await button(t, 'Andere manier kiezen').click();
  await expect.poll(() => t.screen()).toBe('menu');
});
