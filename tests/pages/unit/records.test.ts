// The setup records outside the page: writes land in the order they were made, a file the shell cannot
// write goes into the configuration's field, and a file it cannot read is answered from there.
import { readRecord, recordLocation, writeRecord } from '../../../boot/setup/src/flow/records';

type Invoke = (command: string, args: Record<string, unknown>) => Promise<unknown>;
const g = globalThis as unknown as { __KAVELO_BRIDGE__?: { core: { invoke: Invoke } } };

function bridge(invoke: Invoke) {
  g.__KAVELO_BRIDGE__ = { core: { invoke } };
}
afterEach(() => {
  delete g.__KAVELO_BRIDGE__;
});

test('a slow progress save cannot land after the final null', async () => {
  const landed: unknown[] = [];
  let release!: () => void;
  const slow = new Promise<void>((r) => (release = r));
  bridge(async (command, args) => {
    if (command !== 'setup_state_write') throw new Error(command);
    const value = args.value as { step?: number } | null;
    // The first save takes long; without ordering the null written after it would land first.
    if (value?.step === 1) await slow;
    landed.push(value);
    return null;
  });
  const first = writeRecord('install.json', { step: 1 });
  const last = writeRecord('install.json', null);
  await new Promise((r) => setTimeout(r, 20));
  expect(landed).toEqual([]);
  release();
  await Promise.all([first, last]);
  expect(landed).toEqual([{ step: 1 }, null]);
});

test('a save the shell never answers holds back the later ones only for a while: they land, in order, the null last', async () => {
  const landed: unknown[] = [];
  vi.useFakeTimers();
  try {
    bridge(async (command, args) => {
      if (command !== 'setup_state_write') throw new Error(command);
      const value = args.value as { step?: number } | null;
      if (value?.step === 1) await new Promise(() => {});
      landed.push(value);
      return null;
    });
    void writeRecord('install.json', { step: 1 });
    void writeRecord('install.json', { step: 2 });
    void writeRecord('install.json', null);
    // The bound docs/departures.md promises: 7,999 ms still waits, at 8,000 ms the later saves go on.
    await vi.advanceTimersByTimeAsync(7_999);
    expect(landed).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
  } finally {
    vi.useRealTimers();
  }
  await expect.poll(() => landed).toEqual([{ step: 2 }, null]);
});

test('a failed write goes into the configuration, a failed read answers from it, and the location says so', async () => {
  let cfg: Record<string, unknown> = { engine_url: 'http://127.0.0.1:8765', setup_progress: null, state_dir: '' };
  const calls: string[] = [];
  bridge(async (command, args) => {
    calls.push(command);
    if (command === 'get_config') return cfg;
    if (command === 'set_config') return void (cfg = args.cfg as Record<string, unknown>);
    throw 'Failed to write state file: read-only file system';
  });
  expect(await recordLocation('install.json')).toBe('~/.kavelo/install.json');
  const record = { flow: 'installer-v3', done: ['engine'] };
  await expect(writeRecord('install.json', record)).resolves.toBeUndefined();
  expect(cfg).toEqual({ engine_url: 'http://127.0.0.1:8765', setup_progress: record, state_dir: '' });
  expect(await readRecord('install.json')).toEqual(record);
  expect(await recordLocation('install.json')).toBe('config.json · setup_progress');
  expect(calls).toEqual(['get_config', 'setup_state_write', 'get_config', 'set_config', 'setup_state_read', 'get_config']);
});

test('the location follows the configured state folder', async () => {
  bridge(async (command) => (command === 'get_config' ? { state_dir: '/Volumes/Data/kavelo-state/' } : null));
  await writeRecord('install.json', null);
  expect(await recordLocation('install.json')).toBe('/Volumes/Data/kavelo-state/install.json');
});

test('nothing to fall back on: the write is lost without an error', async () => {
  bridge(async () => {
    throw 'no';
  });
  await expect(writeRecord('state.json', { version: '2.1.23' })).resolves.toBeUndefined();
  expect(await readRecord('state.json')).toBeNull();
});
