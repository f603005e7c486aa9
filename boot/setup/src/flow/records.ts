// The setup records kept outside the page. The shell keeps them as files; when it cannot, the page keeps
// them in the configuration's fallback field instead. Writes never fail towards their callers.
import { shellInvoke, shellInvokeStrict } from '../lib/bridge';
import { within } from './time';

const FALLBACK: Record<string, string> = { 'install.json': 'setup_progress', 'state.json': 'installed_bundle' };

export async function readRecord(name: string): Promise<unknown> {
  try {
    return await shellInvokeStrict('setup_state_read', { name });
  } catch {
    const cfg = await shellInvoke<Record<string, unknown>>('get_config');
    return cfg && FALLBACK[name] ? (cfg[FALLBACK[name]] ?? null) : null;
  }
}

// Writes of one file follow each other in the order they were asked: a progress save still under way can then
// never land after the run's final null and make a finished run resume at the next start. A write the shell
// never answers holds back the next one for PREVIOUS_WRITE_WAIT_MS only, so that later saves (the final null
// included) still land.
const pending = new Map<string, Promise<void>>();
const PREVIOUS_WRITE_WAIT_MS = 8000;
// Files whose last write went to the configuration instead.
const inConfig = new Set<string>();

export function writeRecord(name: string, value: unknown): Promise<void> {
  const before = pending.get(name);
  const next = (before ? within(before, PREVIOUS_WRITE_WAIT_MS) : Promise.resolve()).then(() => writeNow(name, value));
  pending.set(name, next);
  return next;
}

async function writeNow(name: string, value: unknown): Promise<void> {
  try {
    await shellInvokeStrict('setup_state_write', { name, value });
    inConfig.delete(name);
  } catch {
    const cfg = await shellInvoke<Record<string, unknown>>('get_config');
    if (!cfg || !FALLBACK[name]) return;
    try {
      await shellInvokeStrict('set_config', { cfg: { ...cfg, [FALLBACK[name]]: value } });
      inConfig.add(name);
    } catch {
      /* the record is lost for this run; setup goes on */
    }
  }
}

/**
 * Where a record is kept, as the administrator would look for it: the state folder's file (the configured
 * folder, else ~/.kavelo), or the configuration's field when the last write had to go there.
 */
export async function recordLocation(name: string): Promise<string> {
  if (inConfig.has(name) && FALLBACK[name]) return `config.json · ${FALLBACK[name]}`;
  const cfg = await shellInvoke<Record<string, unknown>>('get_config');
  const dir = typeof cfg?.state_dir === 'string' && cfg.state_dir.trim() !== '' ? cfg.state_dir.replace(/\/+$/, '') : '~/.kavelo';
  return `${dir}/${name}`;
}
