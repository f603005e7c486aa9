// The run's rules without an engine: fetch error classes, engine install phases, the disk check, the
// estimate of minutes left, the percentage shown, the log, and the progress record there and back.
import { setLanguage } from '../../../boot/setup/src/i18n';
import { minutesLeft } from '../../../boot/setup/src/flow/estimate';
import { progressRecord, runFromProgress, type SetupProgress } from '../../../boot/setup/src/flow/progress';
import {
  addLog, classifyFetchError, emptyRun, enginePercent, errorScreen, INSTALL_STAGES, shownPercent, spaceError,
} from '../../../boot/setup/src/flow/stages';
import type { RunModel } from '../../../boot/setup/src/flow/types';

afterEach(() => setLanguage('nl'));

const model = (over: Partial<RunModel> = {}): RunModel => ({
  id: 'qwen3:4b', role: 'Snelle, korte vragen', gb: 2.5, have: false, done: 0, total: 0, state: null, layers: {}, same: false, ...over,
});

test.each([
  ['pull qwen3:4b: 412: model requires a newer runtime', 'outdated'],
  ['http_412', 'outdated'],
  ['layer 4123 of 5000 failed', 'net'],
  ['sha 24120 mismatch', 'net'],
  ['write /models/blobs: no space left on device', 'space'],
  ['ENOSPC', 'space'],
  ['Disk Full', 'space'],
  ['open /Users/a/.ollama: permission denied', 'perm'],
  ['access DENIED', 'perm'],
  ['error -128', 'perm'],
  ['model is already being pulled', 'busy'],
  ['this model requires Ollama 0.34 or later', 'outdated'],
  ['Ollama requires a restart', 'net'],
  ['please download a newer version', 'outdated'],
  ['stream_interrupted', 'net'],
  ['offline', 'net'],
])('fetch error "%s" is %s', (text, expected) => {
  expect(classifyFetchError(text)).toBe(expected);
});

test.each([
  ['space', 'err-space'],
  ['perm', 'err-perm'],
  ['net', 'err-net'],
  ['outdated', 'err-net'],
  ['unsupported', 'err-net'],
  ['app', null],
])('a stage error of kind %s shows %s', (kind, screen) => {
  expect(errorScreen(kind)).toBe(screen);
});

test.each([
  ['download', 0, 0],
  ['download', 100, 85],
  ['verify', 50, 87.5],
  ['extract', 50, 93.5],
  ['start', 0, 97],
  ['start', 100, 99],
  ['unpacking', 50, 50],
  ['unpacking', 100, 99],
  ['toString', 50, 50],
])('engine install phase %s at %d %% puts the engine stage at %d', (phase, percent, expected) => {
  expect(enginePercent(phase, percent)).toBeCloseTo(expected, 10);
});

describe('the disk check before a run', () => {
  test.each([
    [9.9, 8, true],
    [10.0, 8, false],
    [null, 8, false],
    [0, 0, true],
  ])('free %s GB with a need of %s GB refused: %s', (free, need, refused) => {
    expect(spaceError(free, need) !== null).toBe(refused);
  });

  test('the detail names free space and need in one-decimal form of the language', () => {
    expect(spaceError(9.94, 8)).toEqual({ kind: 'space', detail: 'statfs: 9,9 GB free · need 8,0 GB + 2 GB buffer' });
    setLanguage('en');
    expect(spaceError(1.25, 4.68)?.detail).toBe('statfs: 1.3 GB free · need 4.7 GB + 2 GB buffer');
  });
});

describe('minutes left', () => {
  const now = 100_000;
  // One model of 10 GB with 4 GB fetched: 6 GB remain.
  const models = [model({ gb: 10, done: 4e9 })];
  test.each([
    ['one sample', [{ t: now, bytes: 4e9 }], null],
    ['samples 2 s apart', [{ t: now - 2000, bytes: 3e9 }, { t: now, bytes: 4e9 }], null],
    ['flat bytes', [{ t: now - 10_000, bytes: 4e9 }, { t: now, bytes: 4e9 }], null],
    ['10 MB/s for 6 GB: 10 minutes', [{ t: now - 10_000, bytes: 3.9e9 }, { t: now, bytes: 4e9 }], 10],
    ['under a minute shows 1', [{ t: now - 10_000, bytes: 0 }, { t: now, bytes: 4e9 }], 1],
    ['samples older than 20 s do not count', [{ t: now - 60_000, bytes: 0 }, { t: now - 30_000, bytes: 1e9 }, { t: now, bytes: 4e9 }], null],
    ['only the last 20 s count', [{ t: now - 60_000, bytes: 0 }, { t: now - 20_000, bytes: 3.8e9 }, { t: now, bytes: 4e9 }], 10],
  ])('%s', (_name, rate, expected) => {
    expect(minutesLeft({ models, rate }, now)).toBe(expected);
  });

  test('nothing left to fetch: no estimate; present models count in full', () => {
    const rate = [{ t: now - 10_000, bytes: 0 }, { t: now, bytes: 1e9 }];
    expect(minutesLeft({ models: [model({ state: 'done' }), model({ gb: 1, done: 1e9 })], rate }, now)).toBeNull();
  });
});

test.each([
  [{ engine: 100, models: 100, verify: 100, measure: 100, warm: 100, worker: 260 / 3 }, 99],
  [{ engine: 100, models: 100, verify: 100, measure: 100, warm: 100, worker: 100 }, 100],
  [{ engine: 50, models: 120 }, 70],
  [{ engine: -5 }, 0],
  [{}, 0],
])('stage percents %j show as %d %%', (pr, shown) => {
  expect(shownPercent({ stages: INSTALL_STAGES, pr })).toBe(shown);
});

test('a table without weights shows 0', () => {
  expect(shownPercent({ stages: [{ k: 'a', l: 'A', w: 0 }], pr: { a: 100 } })).toBe(0);
});

test('the log: a prefix replaces its own line, repeats and empty lines are left out, 40 lines kept', () => {
  const run = { log: [] as string[] };
  addLog(run, 'download · 10 MB', 'download ·');
  addLog(run, 'download · 20 MB', 'download ·');
  addLog(run, 'verify · sha256', 'verify ·');
  addLog(run, 'verify · sha256');
  addLog(run, '');
  expect(run.log).toEqual(['download · 20 MB', 'verify · sha256']);
  for (let i = 0; i < 50; i++) addLog(run, `line ${i}`);
  expect(run.log).toHaveLength(40);
  expect(run.log[0]).toBe('line 10');
});

describe('the progress record', () => {
  test('lists every run model, the stages at 100 in the order they were set, and the time in UTC', () => {
    const run = emptyRun();
    run.models = [model({ have: true, state: 'done', total: 2.6e9 }), model({ id: 'gemma3:4b', gb: 3.34, done: 1e9, same: true })];
    run.pr = { engine: 100, models: 40 };
    expect(progressRecord(run, new Date(Date.UTC(2026, 8, 5, 10, 15)))).toEqual({
      flow: 'installer-v3',
      kind: 'install',
      route: 'local',
      selection: ['qwen3:4b', 'gemma3:4b'],
      done: ['engine'],
      models: {
        'qwen3:4b': { done: 0, total: 2.6e9, state: 'done', role: 'Snelle, korte vragen', gb: 2.5, same: false },
        'gemma3:4b': { done: 1e9, total: 0, state: null, role: 'Snelle, korte vragen', gb: 3.34, same: true },
      },
      update: null,
      updated_at: '2026-09-05T10:15:00.000Z',
    });
  });

  test('resumes with stored values first, the catalogue second, defaults last; layers start empty', () => {
    const rec = {
      flow: 'installer-v3',
      kind: 'install',
      route: 'local',
      selection: ['gone:1b', 'qwen3:4b', 'new:7b'],
      done: ['engine', 'nonsense'],
      models: { 'gone:1b': { done: 5, total: 9, state: 'done', role: 'Code', gb: 1.1, same: true }, 'qwen3:4b': { done: 7 } },
      update: null,
      updated_at: '2026-09-05T10:15:00.000Z',
    } as unknown as SetupProgress;
    const catalog: Record<string, { role: string; gb: number; have: boolean }> = { 'qwen3:4b': { role: 'Snelle, korte vragen', gb: 2.5, have: true } };
    const run = runFromProgress(rec, INSTALL_STAGES, (id) => catalog[id], 7);
    expect(run.models).toEqual([
      { id: 'gone:1b', same: true, role: 'Code', gb: 1.1, have: false, done: 5, total: 9, state: 'done', layers: {} },
      { id: 'qwen3:4b', same: false, role: 'Snelle, korte vragen', gb: 2.5, have: false, done: 7, total: 0, state: null, layers: {} },
      { id: 'new:7b', same: false, role: 'Algemene vragen', gb: 0, have: false, done: 0, total: 0, state: null, layers: {} },
    ]);
    expect(run.pr).toEqual({ engine: 100, nonsense: 100 });
    expect(run).toMatchObject({ running: false, finished: false, token: 7, update: null });
  });
});
