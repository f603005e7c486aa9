// The progress record across starts in Chromium: whether the start-up resume takes the person into an
// interrupted run once the loading ends late, and what a finished setup leaves for the next start.
import { healthy, RUN_ROUTES, sse } from '../harness/browser.mjs';
import { next, type Opened, useHarness } from '../harness/suite';

const harness = useHarness();

const HEALTH = 'GET /api/health';
const DOWN = { status: 503, json: {} };
const UP = { json: { status: 'ok' } };
const PAUSED_INSTALL = {
  flow: 'installer-v3', kind: 'install', route: 'local', selection: ['qwen3:4b'], done: ['engine'],
  models: { 'qwen3:4b': { done: 1.2e9, total: 2.5e9, state: null, role: 'Snelle, korte vragen', gb: 2.5, same: false } },
  update: null, updated_at: '2026-09-01T09:00:00.000Z',
};

const reads = async (t: Opened) => (await t.calls('setup_state_read')).length;
const lastRecord = async (t: Opened) =>
  (await t.calls('setup_state_write')).filter((c) => c.args.name === 'install.json').at(-1)?.args.value;

/** Lets the page finish what an answer it already has sets off: its promises, then React's render task. */
async function drain(t: Opened) {
  for (let i = 0; i < 3; i++) {
    await t.page.evaluate(() => new Promise<void>((resolve) => {
      const channel = new MessageChannel();
      channel.port1.onmessage = () => resolve();
      channel.port2.postMessage(null);
    }));
  }
}

/** The engine comes up: page time runs until the start-up loading has ended and read the record again. */
async function engineComesUp(t: Opened, readsBefore: number) {
  t.engine.setRoute(HEALTH, UP);
  await t.runUntil(async () => (await reads(t)) > readsBefore, 120);
  await drain(t);
}

test.each([
  ['a first start, still waiting on the menu, is taken to its run', '', 'run', 'local'],
  ['the server route, where the boot page sent the person, keeps them there', '#server', 'server', 'server'],
])('a paused install record and an engine that answers late: %s', async (_, hash, screen, route) => {
  const t = await harness().openInstaller({
    hash,
    clock: 'paused',
    ...healthy({ routes: { ...RUN_ROUTES, [HEALTH]: DOWN }, answers: { setup_state_read: { ok: PAUSED_INSTALL } } }),
  });
  await expect.poll(() => t.screen()).toBe(hash === '#server' ? 'server' : 'menu');
  await engineComesUp(t, 0);
  await expect(t.screen()).resolves.toBe(screen);
  await expect(t.page.locator('nav.rail').getAttribute('data-route')).resolves.toBe(route);
});

// The record may be read late, after the loading has ended and the person has gone on.
test.each([
  ['stays on the menu: taken to the run', async () => {}, 'run', 'local'],
  ['goes to the cloud route: stays there', async (t: Opened) => {
    await t.page.locator('[data-option="cloud"]').click();
    await next(t).click();
  }, 'cloud', 'cloud'],
  ['goes to choose their own models: stays there', (t: Opened) => t.page.getByRole('button', { name: 'Ik kies zelf welke modellen' }).click(), 'plan', 'local'],
])('a paused install record read after the menu has shown, and a person who %s', async (_, moveOn, screen, route) => {
  const t = await harness().openInstaller(
    healthy({ routes: RUN_ROUTES, answers: { setup_state_read: { held: true } } }),
  );
  await expect.poll(() => t.page.locator('[data-option="cloud"]').count()).toBe(1);
  await expect.poll(() => reads(t)).toBe(1);
  await moveOn(t);
  await expect.poll(() => t.screen()).toBe(screen === 'run' ? 'menu' : screen);
  expect(await t.release('setup_state_read', { ok: PAUSED_INSTALL })).toBe(1);
  await drain(t);
  await expect(t.screen()).resolves.toBe(screen);
  await expect(t.page.locator('nav.rail').getAttribute('data-route')).resolves.toBe(route);
});

test('an update run started before the loading ends is not started a second time by the start-up resume', async () => {
  const t = await harness().openInstaller({
    hash: '#update',
    clock: 'paused',
    ...healthy({
      routes: { [HEALTH]: DOWN },
      answers: {
        team_status: { ok: { mode: 'local' } },
        get_config: { ok: { update_snoozed_until: null } },
        check_update: { ok: { status: 'update', version: '2.2.0' } },
        pending_update: { ok: null },
        installer_keep_alive: { ok: null },
        // The shell downloads; a second call while it does is refused.
        install_update: [{ hang: true }, { ok: { ok: false, error: 'an update is already being installed' } }],
      },
    }),
  });
  // With the engine down only the app update is offered.
  await t.runUntil(async () => (await t.screen()) === 'update', 60);
  await next(t).click();
  await expect.poll(async () => (await t.calls('install_update')).length).toBe(1);
  const written = await lastRecord(t);
  expect(written).toMatchObject({ kind: 'update', update: { app: '2.2.0', pending_app: '2.2.0' } });
  // From now on the shell's file holds what the run wrote.
  await t.answer('setup_state_read', { ok: written });

  await engineComesUp(t, await reads(t));
  expect(await t.calls('install_update')).toHaveLength(1);
  await expect(t.screen()).resolves.toBe('update-run');
  await expect(lastRecord(t)).resolves.toMatchObject({ update: { pending_app: '2.2.0' } });
});

test('after "Nu al beginnen" and a finished setup, the next update start checks for updates instead of resuming', async () => {
  const first = await harness().openInstaller(
    healthy({
      routes: {
        ...RUN_ROUTES,
        'GET /api/models/installed': { json: { models: [] } },
        // The first model comes in; the second stops on a lost connection.
        'POST /api/models/pull': [{ chunks: [sse({ type: 'done' })] }, { chunks: [sse({ type: 'error', message: 'offline' })] }],
      },
      answers: { mark_setup_complete: { ok: null } },
    }),
  );
  await expect.poll(() => first.screen()).toBe('menu');
  await next(first).click();
  await expect.poll(() => first.screen()).toBe('engine');
  await next(first).click();
  await expect.poll(() => first.screen()).toBe('err-net');
  await first.page.getByRole('button', { name: 'Nu al beginnen', exact: true }).click();
  for (const screen of ['worker', 'prompt', 'done']) {
    await expect.poll(() => first.screen()).toBe(screen);
    if (screen !== 'done') await next(first).click();
  }
  await first.page.getByRole('button', { name: 'Kavelo openen' }).click();
  await expect.poll(async () => (await first.calls('mark_setup_complete')).length).toBe(1);
  const left = await lastRecord(first);

  const later = await harness().openInstaller({
    hash: '#update',
    ...healthy({
      answers: {
        setup_state_read: { ok: left ?? null },
        team_status: { ok: { mode: 'local' } },
        get_config: { ok: { update_snoozed_until: null } },
        check_update: { ok: { status: 'update', version: '2.2.0' } },
        pending_update: { ok: null },
      },
    }),
  });
  await expect.poll(() => later.screen()).toBe('update');
  expect(await later.calls('check_update')).toHaveLength(1);
});
