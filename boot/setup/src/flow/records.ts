// The setup records kept outside the page. The shell keeps them as files; when it cannot, the page keeps
// them in the configuration's fallback field instead. Writes never fail towards their callers.
import { shellInvoke, shellInvokeStrict } from '../lib/bridge';

const FALLBACK: Record<string, string> = { 'install.json': 'setup_progress', 'state.json': 'installed_bundle' };

export async function readRecord(name: string): Promise<unknown> {
  try {
    return await shellInvokeStrict('setup_state_read', { name });
  } catch {
    const cfg = await shellInvoke<Record<string, unknown>>('get_config');
    return cfg && FALLBACK[name] ? (cfg[FALLBACK[name]] ?? null) : null;
  }
}

export async function writeRecord(name: string, value: unknown): Promise<void> {
  try {
    await shellInvokeStrict('setup_state_write', { name, value });
  } catch {
    const cfg = await shellInvoke<Record<string, unknown>>('get_config');
    if (!cfg || !FALLBACK[name]) return;
    try {
      await shellInvokeStrict('set_config', { cfg: { ...cfg, [FALLBACK[name]]: value } });
    } catch {
      /* the record is lost for this run; setup goes on */
    }
  }
}
