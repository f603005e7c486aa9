// The Installer's frame and flow in Chromium, with the fake bridge, the fake engine and the page clock.
import { HEALTHY, healthy, RUN_ROUTES } from '../harness/browser.mjs';
import { next, type Opened, useHarness } from '../harness/suite';

const harness = useHarness();

const marks = (t: Opened) => t.page.locator('.step').evaluateAll((els) => els.map((e) => `${e.getAttribute('data-step')}:${e.getAttribute('data-mark')}`));
const main = (t: Opened) => t.page.locator('main');

describe('mode and first screen', () => {
  test.each([
    { hash: '', setupMode: undefined, screen: 'menu', route: 'local', check: false },
    { hash: '', setupMode: 'fresh', screen: 'menu', route: 'local', check: false },
    { hash: '', setupMode: 'none', screen: 'menu', route: 'local', check: false },
    { hash: '', setupMode: 'update', screen: 'checking', route: 'update', check: true },
    { hash: '#update', setupMode: 'none', screen: 'checking', route: 'update', check: true },
    { hash: '#update', setupMode: 'fresh', screen: 'checking', route: 'update', check: true },
    { hash: '#server', setupMode: 'fresh', screen: 'server', route: 'server', check: false },
    { hash: '#server', setupMode: 'none', screen: 'server', route: 'server', check: false },
  ])('fragment "$hash" with mode $setupMode: $screen, rail $route, update check $check', async ({ hash, setupMode, screen, route, check }) => {
    const t = await harness().openInstaller({
      hash,
      ...healthy({
        bridge: { setupMode },
        // The check never answers, so the page stays where the check leaves it.
        answers: { team_status: { ok: { mode: 'local' } }, check_update: { hang: true }, pending_update: { ok: null } },
      }),
    });
    // The start-up loading has ended once the page reads its progress record a second time (or, in update
    // mode, once the check has been asked).
    await expect.poll(async () => (check ? (await t.calls('check_update')).length : (await t.calls('setup_state_read')).length)).toBeGreaterThan(0);
    await expect.poll(() => t.screen()).toBe(screen);
    await expect(main(t).getAttribute('aria-label')).resolves.toBe(`Installer · ${screen}`);
    await expect(t.page.locator('nav.rail').getAttribute('data-route')).resolves.toBe(route);
    expect((await t.calls('check_update')).length).toBe(check ? 1 : 0);
    if (screen === 'checking') expect((await marks(t))[0]).toBe('update:now');
    await t.shot(`mode-${hash.slice(1) || 'none'}-${setupMode ?? 'unset'}`);
  });

  test('an update offered by the shell shows the update screen on the update route', async () => {
    const t = await harness().openInstaller({
      hash: '#update',
      ...healthy({ answers: { team_status: { ok: { mode: 'local' } }, check_update: { ok: { status: 'update', version: '2.2.0' } } } }),
    });
    await expect.poll(() => t.screen()).toBe('update');
    expect(await marks(t)).toEqual(['update:now', 'update-run:next', 'done:next']);
    expect((await t.calls('setup_state_read'))[0].args).toEqual({ name: 'install.json' });
    await t.shot('update-offered');
  });
});

test('the step rail marks done, now and next steps along the local route, all done on the done screen', async () => {
  // The run holds on its first measurement until the test lets it end.
  const held = { ...RUN_ROUTES['POST /api/benchmark/run'], hold: true };
  const t = await harness().openInstaller(healthy({ routes: { ...RUN_ROUTES, 'POST /api/benchmark/run': held } }));
  await expect.poll(() => t.screen()).toBe('menu');
  const seen: string[][] = [await marks(t)];
  // The whole way by keyboard: Tab to the main button, Enter to go on; the run goes on to "worker" itself.
  for (const screen of ['engine', 'run', 'worker', 'prompt', 'done']) {
    if (screen === 'worker') t.engine.send('POST /api/benchmark/run', '', true);
    else {
      await next(t).focus();
      await t.page.keyboard.press('Enter');
    }
    await expect.poll(() => t.screen()).toBe(screen);
    seen.push(await marks(t));
  }
  expect(seen).toEqual([
    ['menu:now', 'engine:next', 'run:next', 'worker:next', 'prompt:next'],
    ['menu:done', 'engine:now', 'run:next', 'worker:next', 'prompt:next'],
    ['menu:done', 'engine:done', 'run:now', 'worker:next', 'prompt:next'],
    ['menu:done', 'engine:done', 'run:done', 'worker:now', 'prompt:next'],
    ['menu:done', 'engine:done', 'run:done', 'worker:done', 'prompt:now'],
    ['menu:done', 'engine:done', 'run:done', 'worker:done', 'prompt:done'],
  ]);
  await t.shot('rail-done');
});

test("the engine's data: its manifest replaces the built-in one, and the fits are asked in one request", async () => {
  const manifest = { manifest_version: 2, engine: { version: '0.34.0' }, models: [{ id: 'llama3.2:3b', role: 'fast', size_gb: 2, optional: false }] };
  const t = await harness().openInstaller(
    healthy({
      routes: {
        'GET /api/setup/recommendations': { json: { fit: { verdict: 'fit' }, models: [{ id: 'qwen3:4b', role: 'fast', size_gb: 2.5 }] } },
        'GET /api/setup/bundle-manifest': { json: manifest },
      },
    }),
  );
  await expect.poll(() => t.screen()).toBe('menu');
  await t.page.getByRole('radiogroup').waitFor();
  expect(await t.page.locator('[data-option="local"] .mark').count()).toBe(0);
  // The engine's recommendation comes first, then its manifest's models; only the recommendation is fetched.
  await expect(t.page.locator('[data-option="local"] .choice-desc').innerText()).resolves.toContain('Ophalen kost 2,5 GB');
  await t.page.getByRole('button', { name: 'Ik kies zelf welke modellen' }).click();
  expect(await t.page.locator('.model-row').evaluateAll((rows) => rows.map((r) => r.getAttribute('data-model')))).toEqual(['qwen3:4b', 'llama3.2:3b']);
  const fits = t.engine.requests.filter((r) => r.path.startsWith('/api/v1/models/fit'));
  expect(fits.map((r) => r.path)).toEqual([`/api/v1/models/fit?ids=${encodeURIComponent('qwen3:4b,llama3.2:3b')}`]);
  // Every request came from the page's own origin, the only one the engine lets read its answers.
  expect(new Set(t.engine.requests.map((r) => r.origin))).toEqual(new Set([harness().origin]));
});

test('the hardware box shows the facts of host_info', async () => {
  const t = await harness().openInstaller(healthy());
  const box = t.page.getByTestId('hardware');
  await expect.poll(() => box.innerText()).toBe('Deze computer\nApple M2 Pro\n32 GB geheugen · 413 GB vrij');
  await t.shot('hardware-box');
});

test('an engine that never answers: after 90 health checks the menu shows the built-in manifest', async () => {
  const t = await harness().openInstaller({
    bridge: { answers: { ...HEALTHY.bridge.answers, ollama_status: { error: 'no ollama' } } },
    routes: { 'GET /api/health': { status: 503, json: { detail: 'starting' } } },
  });
  await expect.poll(() => t.engine.count('GET', '/api/health')).toBe(1);
  expect(await main(t).getAttribute('data-screen')).toBe('menu');
  await expect.poll(() => t.page.getByRole('radiogroup').count()).toBe(0);
  await t.shot('engine-down-waiting');

  // Each page second lets a waiting timer fire; a second that passes while a request is out is spent idle.
  await t.runUntil(() => t.page.getByRole('radiogroup').isVisible(), 2000);
  expect(t.engine.count('GET', '/api/health')).toBe(90);
  const local = t.page.locator('[data-option="local"]');
  await expect(local.locator('.mark').innerText()).resolves.toBe('offline manifest');
  // The built-in manifest's two required models form the set to fetch: 2.5 + 3.34 GB.
  await expect(local.locator('.choice-desc').innerText()).resolves.toContain('Ophalen kost 5,8 GB');
  await t.shot('engine-down-menu');
});

describe('finish', () => {
  async function walkToDone(t: Opened) {
    await expect.poll(() => t.screen()).toBe('menu');
    // The engine screen starts the run, which goes on to "worker" by itself.
    for (const screen of ['engine', 'worker', 'prompt', 'done']) {
      await next(t).click();
      await expect.poll(() => t.screen()).toBe(screen);
    }
  }

  test('a failed finish shows the shell text as text, and pressing again retries', async () => {
    const t = await harness().openInstaller(
      healthy({ routes: RUN_ROUTES, answers: { mark_setup_complete: [{ error: '<b>schijf</b> vol' }, { ok: null }] } }),
    );
    await walkToDone(t);
    await expect(t.page.locator('h1').innerText()).resolves.toBe('Kavelo staat klaar');
    const open = t.page.getByRole('button', { name: 'Kavelo openen' });
    // Two presses before the page can redraw: only one finish runs.
    await open.evaluate((b: HTMLButtonElement) => {
      b.click();
      b.click();
    });
    const note = t.page.getByRole('alert');
    await expect.poll(() => note.innerText()).toBe('Kavelo openen lukte niet: <b>schijf</b> vol');
    await expect.poll(() => note.locator('b').count()).toBe(0);
    expect((await t.calls('mark_setup_complete')).length).toBe(1);
    const written = (await t.calls('setup_state_write')).find((c) => c.args.name === 'state.json')!.args;
    expect(written).toMatchObject({ name: 'state.json', value: { version: '2.1.23', mode: 'local', models: ['qwen3:4b', 'gemma3:4b'], assistant: null } });
    expect(written.value.installedAt).toMatch(/^2026-09-05T10:0\d:\d\d\.\d{3}Z$/);
    await t.shot('finish-failed');

    await open.click();
    await expect.poll(async () => (await t.calls('mark_setup_complete')).length).toBe(2);
    await expect.poll(() => open.count()).toBe(0);
    await expect.poll(() => note.count()).toBe(0);
  });
});

test('English, dark: the system language and colour preference', async () => {
  const t = await harness().openInstaller({ ...healthy(), colorScheme: 'dark', locale: 'en-US' });
  await expect.poll(() => t.screen()).toBe('menu');
  await expect(t.page.locator('html').getAttribute('data-mode')).resolves.toBe('dark');
  expect(await t.page.locator('.step-label').allInnerTexts()).toEqual(['Choose', 'Compute engine', 'Install', 'Wimke', 'First question']);
  await expect(next(t).innerText()).resolves.toBe('Install');
  // Text in Geist, figures and marks in Geist Mono, from the app's own font files.
  expect(await t.fontsOf('h1')).toEqual(['Geist-Regular']);
  expect(await t.fontsOf('.mark')).toEqual(['GeistMono-Medium']);
  await t.shot('menu-en-dark');
});
