// The progress record in "install.json": built from the run record at every save, and turned back into a
// run record when an interrupted run resumes after the window was closed or the app restarted.
import { emptyRun } from './stages';
import type { CatalogEntry } from './catalogue';
import type { RunModel, RunState, Stage } from './types';

export const PROGRESS_FILE = 'install.json';
export const PROGRESS_FLOW = 'installer-v3';

type StoredModel = { done: number; total: number; state: 'done' | null; role: string; gb: number; same: boolean };

export type SetupProgress = {
  flow: typeof PROGRESS_FLOW;
  kind: 'install' | 'update';
  route: 'local';
  selection: string[];
  done: string[];
  models: Record<string, StoredModel>;
  update: Record<string, unknown> | null;
  updated_at: string;
};

export const isSetupProgress = (r: unknown): r is SetupProgress =>
  !!r && typeof r === 'object' && (r as { flow?: unknown }).flow === PROGRESS_FLOW;

export function progressRecord(run: RunState, now: Date): SetupProgress {
  const models: Record<string, StoredModel> = {};
  for (const m of run.models) {
    models[m.id] = { done: m.done || 0, total: m.total || 0, state: m.state === 'done' ? 'done' : null, role: m.role, gb: m.gb, same: !!m.same };
  }
  return {
    flow: PROGRESS_FLOW,
    kind: run.update ? 'update' : 'install',
    route: 'local',
    selection: run.models.map((m) => m.id),
    done: Object.keys(run.pr).filter((k) => run.pr[k] >= 100),
    models,
    update: run.update ?? null,
    updated_at: now.toISOString(),
  };
}

const num = (v: unknown): number | null => (typeof v === 'number' && Number.isFinite(v) ? v : null);
const text = (v: unknown): string | null => (typeof v === 'string' && v !== '' ? v : null);

/**
 * The run record a progress record resumes as: its models from the stored entries (else the catalogue's),
 * the stored stages complete, not running. Layers are not stored; the engine reports them again.
 */
export function runFromProgress(
  rec: SetupProgress,
  stages: Stage[],
  entry: (id: string) => Pick<CatalogEntry, 'role' | 'gb'> | undefined,
  token: number,
): RunState {
  const run = emptyRun(stages, token);
  run.update = rec.update && typeof rec.update === 'object' ? rec.update : null;
  const stored = rec.models && typeof rec.models === 'object' ? rec.models : {};
  const ids = Array.isArray(rec.selection) ? rec.selection.filter((id): id is string => typeof id === 'string') : [];
  run.models = ids.map((id): RunModel => {
    const s: Partial<Record<keyof StoredModel, unknown>> = Object.hasOwn(stored, id) ? (stored[id] ?? {}) : {};
    const c = entry(id);
    return {
      id,
      same: s.same === true,
      role: text(s.role) ?? c?.role ?? 'Algemene vragen',
      gb: num(s.gb) ?? c?.gb ?? 0,
      have: false,
      done: num(s.done) ?? 0,
      total: num(s.total) ?? 0,
      state: s.state === 'done' ? 'done' : null,
      layers: {},
    };
  });
  for (const k of Array.isArray(rec.done) ? rec.done : []) if (typeof k === 'string') run.pr[k] = 100;
  return run;
}
