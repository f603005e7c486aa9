// The update run's rules: what there is to update (the app, and newer versions of the installed models), the
// snooze of a day, the choice between everything and the app alone, and the switch that keeps a new model
// only when it scores at least as well as the one it replaces.
import { formatGb, formatTwoDecimals, tt, ttf } from '../i18n';
import { shellInvoke, shellInvokeStrict } from '../lib/bridge';
import { getJson } from '../lib/engine';
import { sleep, within } from './time';

export type UpdateCheck = { status?: string; version?: string; notes?: string };
export type ModelUpdate = { id: string; from: string; same: boolean; notes: string[]; role: string; gb: number };
export type UpdateInfo = { app: UpdateCheck | null; models: ModelUpdate[]; roles: Record<string, string> };
export type Verdict = 'switch' | 'keep' | 'unknown';
export type Switched = ModelUpdate & { verdict: Verdict; delta: number | null };

const DAY_S = 24 * 3600;
const GENERAL = 'Algemene vragen';

const obj = (v: unknown): Record<string, unknown> => (v && typeof v === 'object' ? (v as Record<string, unknown>) : {});
const nowSeconds = (nowMs: number) => Math.floor(nowMs / 1000);

/** Whether the update question is postponed: `update_snoozed_until` holds a time still to come. */
export function isSnoozed(cfg: unknown, nowMs: number): boolean {
  const until = parseInt(String(obj(cfg).update_snoozed_until ?? ''), 10);
  return Number.isFinite(until) && until !== 0 && until > nowSeconds(nowMs);
}

/** Postpones the update question by a day: the whole configuration saved with the new time, as text. */
export async function snooze(nowMs: number): Promise<void> {
  const cfg = await shellInvoke<Record<string, unknown>>('get_config');
  if (!cfg || typeof cfg !== 'object') return;
  try {
    await shellInvokeStrict('set_config', { cfg: { ...cfg, update_snoozed_until: String(nowSeconds(nowMs) + DAY_S) } });
  } catch {
    /* the question simply comes again */
  }
}

/** An abort signal that fires after ms, on the page's own timers. */
function abortAfter(ms: number): AbortSignal {
  const c = new AbortController();
  setTimeout(() => c.abort(), ms);
  return c.signal;
}

type Found = { id: string; from: string; same: boolean; roleWord: string | null; notes: string[] };

const text = (v: unknown): string => (typeof v === 'string' ? v : '');
const notesOf = (v: unknown): string[] =>
  Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string') : typeof v === 'string' && v !== '' ? [v] : [];

/** Newer versions of installed models: the engine's own list, else its recommended replacements. */
export async function modelUpdates(): Promise<Found[]> {
  const own = await getJson<{ updates?: unknown }>('/api/v1/models/updates');
  if (own && Array.isArray(own.updates)) {
    return own.updates
      .map(obj)
      .filter((e) => e.status === 'update' && text(e.id) !== '')
      .map((e) => ({ id: text(e.id), from: text(e.id), same: true, roleWord: null, notes: notesOf(e.notes) }));
  }
  const replacements = await getJson<{ updates?: unknown }>('/api/model-updates');
  if (!replacements || !Array.isArray(replacements.updates)) return [];
  return replacements.updates
    .map(obj)
    .filter((e) => text(e.recommended_update) !== '' && !e.replacement_installed)
    .map((e) => ({
      id: text(e.recommended_update),
      from: text(e.installed_model),
      same: false,
      roleWord: text(e.installed_role) || null,
      notes: e.note ? [String(e.note)] : [],
    }));
}

/** Up to five health checks a second apart, each bounded to 3 s. */
async function engineUp(): Promise<boolean> {
  for (let i = 0; i < 5; i++) {
    if (i > 0) await sleep(1000);
    if ((await getJson('/api/health', { signal: abortAfter(3000) })) !== null) return true;
  }
  return false;
}

/**
 * What there is to offer: null when there is nothing to update, when the question is postponed, or when
 * gathering the offer fails in any way.
 */
export async function gatherUpdates(args: {
  roleLabel: (word: string) => string;
  catalogRole: (id: string) => string | undefined;
  now: () => number;
}): Promise<UpdateInfo | null> {
  try {
    const team = obj(await within(shellInvoke('team_status'), 8000)).mode === 'team';
    if (isSnoozed(await within(shellInvoke('get_config'), 8000), args.now())) return null;
    // A member of a team server gets its models from the server: only the app is asked about.
    const [checked, found] = await Promise.all([
      within(shellInvoke<UpdateCheck>('check_update'), 30_000),
      team ? [] : engineUp().then(async (up) => (up ? ((await within(modelUpdates(), 30_000)) ?? []) : [])),
    ]);
    let app = checked;
    if (app?.status !== 'update') {
      const pending = await within(shellInvoke<UpdateCheck>('pending_update'), 5000);
      if (pending?.status === 'update') app = pending;
    }
    const roles: Record<string, string> = {};
    const models = found.map((m): ModelUpdate => {
      const role = m.roleWord ? args.roleLabel(m.roleWord) : (args.catalogRole(m.from) ?? args.catalogRole(m.id) ?? GENERAL);
      roles[m.id] = role;
      return { id: m.id, from: m.from, same: m.same, notes: m.notes, role, gb: 0 };
    });
    if (models.length > 0) {
      const ids = encodeURIComponent(models.map((m) => m.id).join(','));
      const fit = await getJson<{ models?: unknown }>(`/api/v1/models/fit?ids=${ids}`, { signal: abortAfter(15_000) });
      const sizes = Array.isArray(fit?.models) ? fit.models.map(obj) : [];
      for (const m of models) {
        const size = sizes.find((s) => s.id === m.id)?.size_gb;
        m.gb = typeof size === 'number' ? size : 0;
      }
    }
    if (app?.status === 'update' || models.length > 0) return { app: app ?? null, models, roles };
    return null;
  } catch {
    return null;
  }
}

/** A version's first two parts ("2.1.23" shows as "2.1"). */
export const shortVersion = (v: string): string => v.split('.').slice(0, 2).join('.');

export type UpdateChoice = 'all' | 'app';
export type Offer = {
  hasApp: boolean;
  versions: string;
  title: string;
  lead: string;
  options: { key: UpdateChoice; title: string; mark?: string; description: string }[];
  changes: { label: string; value: string }[];
};

const AFTER = ' Daarna meet Kavelo opnieuw en schakelt pas om als het nieuwe model minstens even goed is.';

/** The update screen's contents for what the check found. */
export function updateOffer(upd: UpdateInfo, current: string): Offer {
  const hasApp = upd.app?.status === 'update';
  const n = upd.models.length;
  const target = hasApp ? (upd.app?.version ?? current) : current;
  const gb = formatGb(upd.models.reduce((sum, m) => sum + m.gb, 0));
  const options: Offer['options'] = [];
  if (n > 0) {
    const text = hasApp
      ? n === 1 ? `De app en 1 nieuwe modelversie ({gb}).${AFTER}` : `De app en {n} nieuwe modelversies ({gb}).${AFTER}`
      : n === 1 ? `1 nieuwe modelversie ({gb}).${AFTER}` : `{n} nieuwe modelversies ({gb}).${AFTER}`;
    options.push({ key: 'all', title: tt('Alles bijwerken'), mark: tt('Aanbevolen'), description: ttf(text, { n, gb }) });
  }
  if (hasApp) {
    options.push({
      key: 'app',
      title: tt('Alleen de app'),
      description: tt('Je modellen blijven zoals ze zijn. De nieuwe modelversie kun je later onder Modellen ophalen.'),
    });
  }
  const changes: Offer['changes'] = [];
  if (hasApp) changes.push({ label: 'Kavelo', value: `${current} → ${target} · ${tt('ondertekend')}` });
  for (const m of upd.models) {
    changes.push({ label: tt(m.role), value: `${m.same ? m.id : `${m.from} → ${m.id}`} ${ttf('nieuwe versie, +{gb}', { gb: formatGb(m.gb) })}` });
  }
  if (n > 0) changes.push({ label: tt('Capability map'), value: tt('Wordt opnieuw gemeten') });
  const notes = hasApp && upd.app?.notes ? `${upd.app.notes} ` : '';
  return {
    hasApp,
    versions: hasApp ? `${current} → ${target}` : current,
    title: hasApp ? ttf('Kavelo {v} staat klaar', { v: shortVersion(target) }) : tt('Er staat een nieuwe modelversie klaar'),
    lead: notes + tt('Je chats, Workers en instellingen blijven zoals ze zijn.'),
    options,
    changes,
  };
}

/** Each model's `_aggregate.weighted_score` in the engine's capabilities answer. */
export function scoresOf(capabilities: unknown): Record<string, number> {
  const out: Record<string, number> = {};
  for (const [id, entry] of Object.entries(obj(obj(capabilities).models))) {
    const score = obj(obj(entry)._aggregate).weighted_score;
    if (typeof score === 'number') out[id] = score;
  }
  return out;
}

const num = (v: unknown): number | null => (typeof v === 'number' && Number.isFinite(v) ? v : null);

/**
 * Whether each new model takes over: old score from before the update (else, for a replacement, the replaced
 * model's current score), new score from the measurement (else, for a replacement, its current score).
 */
export function verdicts(
  models: ModelUpdate[],
  oldScores: Record<string, number | null> | null,
  measured: Record<string, number>,
  current: Record<string, number>,
): Switched[] {
  return models.map((m) => {
    const before = num(oldScores?.[m.from]) ?? (m.same ? null : num(current[m.from]));
    const after = num(measured[m.id]) ?? (m.same ? null : num(current[m.id]));
    if (before === null || after === null) return { ...m, verdict: 'unknown', delta: null };
    return { ...m, verdict: after >= before ? 'switch' : 'keep', delta: after - before };
  });
}

/** The done screen after an update. */
export function updateSummary(args: {
  app: string | null;
  from: string | null;
  running: string | null;
  switched: Switched[];
  installedCount: number;
}): { lead: string; rows: { label: string; value: string }[] } {
  const version = args.running ?? args.app ?? '';
  const parts: string[] = [];
  if (args.app) parts.push(ttf('Je werkt nu met versie {v}.', { v: shortVersion(version) }));
  const measured = args.switched.find((s) => s.delta !== null);
  if (measured && measured.delta !== null) {
    const d = formatTwoDecimals(Math.abs(measured.delta));
    if (measured.delta >= 0) parts.push(ttf('Het bijgewerkte model is opnieuw gemeten en scoort {d} hoger.', { d }));
    else if (measured.same) parts.push(ttf('Het bijgewerkte model scoort {d} lager.', { d }));
    else parts.push(ttf('Het bijgewerkte model scoort {d} lager. Het vorige model blijft actief.', { d }));
  }
  const rows: { label: string; value: string }[] = [];
  if (args.app) rows.push({ label: tt('App'), value: args.from ? `${args.from} → ${version}` : version });
  if (args.switched.length > 0) {
    const a = args.switched.filter((s) => s.verdict !== 'keep').length;
    rows.push({ label: tt('Modellen'), value: ttf('{a} bijgewerkt, {b} ongewijzigd', { a, b: Math.max(0, args.installedCount - a) }) });
  }
  return { lead: parts.join(' ') || tt('Alles is bijgewerkt.'), rows };
}
