// The update run on the shared stage engine: its stage table, its run record, the app stage over the shell's
// install_update, the old scores read before new model versions are fetched, and the switch that keeps a
// new model only when it scores at least as well as the one it replaces.
import { tt } from '../i18n';
import { shellInvoke, shellListen } from '../lib/bridge';
import { getJson, requestJson } from '../lib/engine';
import { PROGRESS_FILE, progressRecord } from './progress';
import { writeRecord } from './records';
import type { Runner, StageResult, StageStep } from './run';
import { emptyRun } from './stages';
import type { RunModel, RunState, Stage } from './types';
import { scoresOf, verdicts, type ModelUpdate, type UpdateChoice, type UpdateInfo } from './update';

export const UPDATE_STAGES: Stage[] = [
  { k: 'app', l: 'Kavelo bijwerken', w: 8 },
  { k: 'models', l: 'Nieuwe modelversie ophalen', w: 60 },
  { k: 'verify', l: 'Controleren of alles klopt', w: 6 },
  { k: 'measure', l: 'Opnieuw meten', w: 22 },
  { k: 'warm', l: 'Omschakelen', w: 4 },
];

/** The run's update record, saved with the progress record so that the run survives the app's restart. */
export type UpdateRecord = {
  app: string | null;
  from: string | null;
  models: ModelUpdate[];
  roles: Record<string, string>;
  pending_app: string | null;
};

const obj = (v: unknown): Record<string, unknown> => (v && typeof v === 'object' ? (v as Record<string, unknown>) : {});

/** The update record a run carries; models default to none when a stored record lacks them. */
export function updateOf(run: RunState): UpdateRecord | null {
  if (!run.update) return null;
  const u = run.update as Partial<UpdateRecord>;
  return {
    app: typeof u.app === 'string' ? u.app : null,
    from: typeof u.from === 'string' ? u.from : null,
    models: Array.isArray(u.models) ? u.models : [],
    roles: obj(u.roles) as Record<string, string>,
    pending_app: typeof u.pending_app === 'string' ? u.pending_app : null,
  };
}

/** A new run record for the chosen update: everything, or the app alone (the model stages then start at 100). */
export function updateRunRecord(upd: UpdateInfo, choice: UpdateChoice, running: string | null, token: number): RunState {
  const run = emptyRun(UPDATE_STAGES, token);
  const models = choice === 'all' ? upd.models : [];
  const update: UpdateRecord = {
    app: upd.app?.status === 'update' ? (upd.app.version ?? null) : null,
    from: running,
    models,
    roles: upd.roles,
    pending_app: null,
  };
  run.update = update;
  run.models = models.map((m): RunModel => ({ id: m.id, role: m.role, gb: m.gb, same: m.same, have: false, done: 0, total: 0, state: null, layers: {} }));
  if (models.length === 0) for (const k of ['models', 'verify', 'measure', 'warm']) run.pr[k] = 100;
  return run;
}

const phaseLine = (phase: string): string =>
  phase === 'installing' ? tt('handtekening geldig · installeren') : phase === 'restarting' ? tt('Kavelo start opnieuw') : phase;

/**
 * Installs the app update. When the install works the shell restarts the app and this page ends; the run goes
 * on after the restart from the progress record. A call that returns has failed.
 */
async function appStage(r: Runner, token: number): Promise<StageResult> {
  const u = r.run.update as UpdateRecord | null;
  if (!u?.app) {
    r.setPercent('app', 100);
    return;
  }
  r.log(`Kavelo ${u.from ?? ''} → ${u.app}`);
  u.pending_app = u.app;
  r.changed();
  // Written before the install, so that the run after the restart knows which version it waited for.
  await writeRecord(PROGRESS_FILE, progressRecord(r.run, new Date()));
  const live = () => r.run.token === token;
  const stopProgress = shellListen<{ received?: unknown; total?: unknown }>('kavelo://update-progress', (e) => {
    const { received, total } = obj(e.payload);
    if (!live() || typeof total !== 'number' || total <= 0) return;
    // The last part of the bar belongs to the install and the restart.
    r.setPercent('app', Math.min(95, (Number(received) / total) * 95));
  });
  const stopPhase = shellListen<unknown>('kavelo://update-phase', (e) => {
    if (!live()) return;
    r.log(phaseLine(String(e.payload)));
    r.changed();
  });
  const answer = await shellInvoke('install_update');
  stopProgress();
  stopPhase();
  u.pending_app = null;
  r.save();
  const error = obj(answer).error;
  return { kind: 'app', detail: typeof error === 'string' && error !== '' ? error : 'install_update' };
}

/** Before new versions are fetched: the replaced models' scores as they stand. */
export async function readOldScores(r: Runner, token: number): Promise<void> {
  const u = updateOf(r.run);
  if (!u || r.run.oldScores !== null) return;
  const scores = scoresOf(await getJson('/api/capabilities'));
  if (r.run.token !== token) return;
  r.run.oldScores = Object.fromEntries(u.models.map((m) => [m.from, scores[m.from] ?? null]));
}

/** Keeps each new model only when it scores at least as well as the one it replaces. */
async function switchStage(r: Runner, token: number): Promise<StageResult> {
  const current = scoresOf(await getJson('/api/capabilities'));
  if (r.run.token !== token) return 'paused';
  const u = updateOf(r.run);
  r.run.switched = [];
  for (const s of verdicts(u?.models ?? [], r.run.oldScores, r.run.measured.scores, current)) {
    if (s.verdict === 'keep' && s.same) r.log(`${s.id} · ${tt('scoort lager; Kavelo kiest per vraag op score')}`);
    else if (s.verdict === 'keep') {
      // The new model is switched off; the one it would replace stays in use.
      const res = await requestJson('POST', `/api/models/${encodeURIComponent(s.id)}/deactivate`, {});
      if (r.run.token !== token) return 'paused';
      const failed = !res.ok || obj(res.data).success === false;
      r.log(`${s.id} · ${tt('scoort lager; het vorige model blijft actief')}${failed ? ` · ${res.status}` : ''}`);
    } else if (s.verdict === 'switch') r.log(`${s.id} · ${tt('minstens even goed; Kavelo gebruikt het nieuwe model')}`);
    else r.log(`${s.id} · ${tt('geen meting; Kavelo kiest per vraag op score')}`);
    r.run.switched.push(s);
    r.changed();
  }
  r.setPercent('warm', 100);
}

/** The update run's own steps; fetching, checking and measuring are the install run's. */
export const updateSteps = (r: Runner): Record<string, StageStep> => ({
  app: (t) => appStage(r, t),
  warm: (t) => switchStage(r, t),
});
