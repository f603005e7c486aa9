// The update route in Chromium: the check, the offered update, "Later" with its snooze, and the app stage of
// the update run driven by the shell's progress and phase events (faked through the page bridge).
import { healthy } from '../harness/browser.mjs';
import { next, type Opened, useHarness } from '../harness/suite';

const harness = useHarness();

const emit = (t: Opened, name: string, payload: unknown) =>
  t.page.evaluate(([n, p]) => (window as unknown as { __fakeBridge: { emit: (n: unknown, p: unknown) => void } }).__fakeBridge.emit(n, p), [name, payload]);

const APP = { status: 'update', version: '2.2.0', notes: 'Sneller opstarten.' };
const UPDATES = {
  'GET /api/v1/models/updates': { json: { updates: [{ id: 'qwen3:4b', status: 'update' }] } },
  'GET /api/model-updates': { json: { updates: [] } },
  'GET /api/v1/models/fit': { json: { models: [{ id: 'qwen3:4b', size_gb: 2.6 }] } },
  'GET /api/setup/recommendations': { json: { fit: { verdict: 'fit' }, models: [{ id: 'qwen3:4b', role: 'fast', size_gb: 2.5 }] } },
};

function openUpdate(answers: Record<string, unknown> = {}, routes: Record<string, unknown> = UPDATES) {
  return harness().openInstaller({
    hash: '#update',
    ...healthy({
      answers: {
        team_status: { ok: { mode: 'local' } },
        get_config: { ok: { engine_url: 'http://localhost:8765', update_snoozed_until: null } },
        check_update: { ok: APP },
        pending_update: { ok: null },
        set_config: { ok: null },
        mark_setup_complete: { hang: true },
        installer_keep_alive: { ok: null },
        install_update: { hang: true },
        ...answers,
      },
      routes,
    }),
  });
}

test('the check shows while it runs, with no buttons', async () => {
  const t = await openUpdate({ check_update: { hang: true } });
  await expect.poll(() => t.page.locator('h1').innerText()).toBe('Even kijken of er iets nieuws is');
  expect(await t.page.locator('footer button').count()).toBe(0);
  await t.shot('update-checking');
});

test('the app and a new model version: both choices, everything recommended, and what changes', async () => {
  const t = await openUpdate();
  await expect.poll(() => t.screen()).toBe('update');
  await expect(t.page.getByTestId('versions').innerText()).resolves.toBe('2.1.23 → 2.2.0');
  await expect(t.page.locator('h1').innerText()).resolves.toBe('Kavelo 2.2 staat klaar');
  await expect(t.page.locator('.lead').innerText()).resolves.toBe('Sneller opstarten. Je chats, Workers en instellingen blijven zoals ze zijn.');
  const options = t.page.locator('[data-option]');
  expect(await options.evaluateAll((els) => els.map((e) => e.getAttribute('data-option')))).toEqual(['all', 'app']);
  await expect(t.page.locator('[data-option="all"] input').isChecked()).resolves.toBe(true);
  await expect(t.page.locator('[data-option="all"] .mark').innerText()).resolves.toBe('Aanbevolen');
  await t.page.getByText('Wat er verandert').click();
  await expect(t.page.getByTestId('changes').innerText()).resolves.toBe(
    'Kavelo\n2.1.23 → 2.2.0 · ondertekend\nSnelle, korte vragen\nqwen3:4b nieuwe versie, +2,6 GB\nCapability map\nWordt opnieuw gemeten',
  );
  await expect(next(t).innerText()).resolves.toBe('Bijwerken');
  expect(await t.page.locator('footer .btn.ghost').count()).toBe(0);
  await t.shot('update-offer');
});

test('in team mode the models are not asked about: the app alone is offered', async () => {
  const t = await openUpdate({ team_status: { ok: { mode: 'team' } } });
  await expect.poll(() => t.screen()).toBe('update');
  expect(await t.page.locator('[data-option]').evaluateAll((els) => els.map((e) => e.getAttribute('data-option')))).toEqual(['app']);
  expect(t.engine.count('GET', '/api/v1/models/updates')).toBe(0);
});

test('"Later" postpones the question by a day and finishes 900 ms after the toast', async () => {
  const t = await openUpdate();
  await expect.poll(() => t.screen()).toBe('update');
  const at = Date.parse('2026-09-05T10:05:00Z');
  await t.page.clock.pauseAt(at);
  await t.page.getByRole('button', { name: 'Later' }).click();
  await expect.poll(() => t.page.locator('.toast').innerText()).toBe('We vragen het morgen opnieuw');
  expect((await t.calls('set_config'))[0].args).toEqual({
    cfg: { engine_url: 'http://localhost:8765', update_snoozed_until: String(at / 1000 + 86400) },
  });
  await t.page.clock.runFor(899);
  expect(await t.calls('mark_setup_complete')).toEqual([]);
  await t.page.clock.runFor(1);
  await expect.poll(async () => (await t.calls('mark_setup_complete')).length).toBe(1);
});

test('a snoozed question finishes setup at once', async () => {
  const t = await openUpdate({ get_config: { ok: { update_snoozed_until: String(Date.parse('2026-09-06T09:00:00Z') / 1000) } } });
  await expect.poll(async () => (await t.calls('mark_setup_complete')).length).toBe(1);
  expect(await t.calls('check_update')).toEqual([]);
});

test('the app alone: only the app stage runs; its bar stops at 95 until the restart, whose phase shows in the log', async () => {
  const t = await openUpdate();
  await expect.poll(() => t.screen()).toBe('update');
  await t.page.locator('[data-option="app"]').click();
  await next(t).click();
  await expect.poll(() => t.screen()).toBe('update-run');
  await expect.poll(async () => (await t.calls('install_update')).length).toBe(1);
  const bar = (stage: string) => t.page.locator(`[data-stage="${stage}"] [role="progressbar"]`).getAttribute('aria-valuenow');
  expect(await Promise.all(['models', 'verify', 'measure', 'warm'].map(bar))).toEqual(['100', '100', '100', '100']);
  const pending = (await t.calls('setup_state_write')).at(-1).args;
  expect(pending).toMatchObject({ name: 'install.json', value: { kind: 'update', update: { app: '2.2.0', pending_app: '2.2.0' } } });

  await emit(t, 'kavelo://update-progress', { received: 40, total: 100 });
  await expect.poll(() => bar('app')).toBe('38');
  await emit(t, 'kavelo://update-progress', { received: 100, total: 100 });
  await expect.poll(() => bar('app')).toBe('95');
  await emit(t, 'kavelo://update-phase', 'installing');
  await emit(t, 'kavelo://update-phase', 'restarting');
  await t.page.getByText('Wat er nu gebeurt').click();
  await expect.poll(() => t.page.getByTestId('run-log').innerText()).toBe(
    'Kavelo 2.1.23 → 2.2.0\nhandtekening geldig · installeren\nKavelo start opnieuw',
  );
  expect(await bar('app')).toBe('95');
  expect(t.engine.count('POST', '/api/models/qwen3%3A4b/update')).toBe(0);
  await t.shot('update-restarting');
});
