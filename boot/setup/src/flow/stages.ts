// The run's rules that need no engine and no page: the install stage table, where an engine install phase
// puts the engine stage, how a failed model fetch is classified, the overall percentage, the run's log and
// rate samples, byte counts of the run models and the disk check before a run.
import { formatOneDecimal } from '../i18n';
import type { RunModel, RunState, Stage, StageError } from './types';

export const INSTALL_STAGES: Stage[] = [
  { k: 'engine', l: 'Rekenmotor installeren', w: 4 },
  { k: 'models', l: 'Modellen ophalen', w: 68 },
  { k: 'verify', l: 'Controleren of alles klopt', w: 4 },
  { k: 'measure', l: 'Meten wat elk model goed kan', w: 16 },
  { k: 'warm', l: 'Het eerste model klaarzetten', w: 5 },
  { k: 'worker', l: 'Wimke klaarzetten', w: 3 },
];

/** A run record with nothing done yet. */
export function emptyRun(stages: Stage[] = INSTALL_STAGES, token = 0): RunState {
  return {
    stages,
    pr: {},
    models: [],
    log: [],
    rate: [],
    running: false,
    finished: false,
    error: null,
    failed: null,
    token,
    abort: null,
    engineGb: 0,
    measured: { kinds: new Set(), entries: 0, scores: {} },
    update: null,
    oldScores: null,
    switched: [],
  };
}

// The part of the engine stage each phase of the engine install covers.
const PHASES: Record<string, [number, number]> = { download: [0, 85], verify: [85, 90], extract: [90, 97], start: [97, 100] };

/** The engine stage's percent for an install progress event; below 100 until the install call returns. */
export function enginePercent(phase: string, percent: number): number {
  const [from, to] = Object.hasOwn(PHASES, phase) ? PHASES[phase] : [0, 100];
  return Math.min(99, from + (percent / 100) * (to - from));
}

export type FetchClass = 'space' | 'busy' | 'outdated' | 'perm' | 'net';

const has = (text: string, words: string[]) => words.some((w) => text.includes(w));

/** The class of a failed model fetch, judged on its error text in this order. */
export function classifyFetchError(error: string): FetchClass {
  const t = error.toLowerCase();
  if (has(t, ['no space', 'disk full', 'not enough space', 'enospc', 'space left'])) return 'space';
  if (t.includes('already being pulled')) return 'busy';
  if (t.includes('newer version') || /requires[\s\S]*ollama/.test(t) || /(^|\D)412(\D|$)/.test(t)) return 'outdated';
  if (has(t, ['permission', 'denied', 'eacces', 'eperm', 'canceled', 'cancelled by user', '-128'])) return 'perm';
  return 'net';
}

const clamp = (v: number) => Math.min(100, Math.max(0, v));

/** The overall percentage: the stages' percents weighted by their weights. */
export function overall(run: Pick<RunState, 'stages' | 'pr'>): number {
  const weights = run.stages.reduce((sum, s) => sum + s.w, 0);
  if (weights === 0) return 0;
  return run.stages.reduce((sum, s) => sum + s.w * clamp(run.pr[s.k] ?? 0), 0) / weights;
}

/** The overall percentage as the run screen shows it: rounded down, so 99.6 never reads as done. */
export const shownPercent = (run: Pick<RunState, 'stages' | 'pr'>): number => Math.floor(overall(run));

/** The first stage below 100, else the last stage. */
export function currentStage(run: Pick<RunState, 'stages' | 'pr'>): Stage | undefined {
  return run.stages.find((s) => (run.pr[s.k] ?? 0) < 100) ?? run.stages[run.stages.length - 1];
}

const LOG_LINES = 40;
const RATE_SAMPLES = 200;

/**
 * Adds a log line. With a prefix, a last line that begins with it is replaced, so a phase keeps one updating
 * line; without, a line equal to the last is not added again. Empty lines never are.
 */
export function addLog(run: Pick<RunState, 'log'>, line: string, prefix?: string): void {
  if (line === '') return;
  const last = run.log[run.log.length - 1];
  if (prefix !== undefined && last !== undefined && last.startsWith(prefix)) run.log[run.log.length - 1] = line;
  else if (line !== last) run.log.push(line);
  if (run.log.length > LOG_LINES) run.log.splice(0, run.log.length - LOG_LINES);
}

export function addRate(run: Pick<RunState, 'rate'>, t: number, bytes: number): void {
  run.rate.push({ t, bytes });
  if (run.rate.length > RATE_SAMPLES) run.rate.splice(0, run.rate.length - RATE_SAMPLES);
}

/** A model's size in bytes: what the engine expects, or the catalogue's size until that is known. */
export const modelBytes = (m: Pick<RunModel, 'total' | 'gb'>): number => (m.total > 0 ? m.total : m.gb * 1e9);

/** Bytes fetched so far; a model that is done counts at its full size. */
export const fetchedBytes = (models: RunModel[]): number =>
  models.reduce((sum, m) => sum + (m.state === 'done' ? modelBytes(m) : m.done), 0);

export const totalBytes = (models: RunModel[]): number => models.reduce((sum, m) => sum + modelBytes(m), 0);

/** Room kept free beside what a run needs. */
export const BUFFER_GB = 2;

/** The space error a run is refused with, or null when the free space is unknown or enough. */
export function spaceError(free: number | null, need: number): StageError | null {
  if (free === null || free >= need + BUFFER_GB) return null;
  return {
    kind: 'space',
    detail: `statfs: ${formatOneDecimal(free)} GB free · need ${formatOneDecimal(need)} GB + ${BUFFER_GB} GB buffer`,
  };
}

/** The screen a stage error sends the person to; "app" errors stay on the run screen. */
export function errorScreen(kind: string): string | null {
  if (kind === 'app') return null;
  return kind === 'space' ? 'err-space' : kind === 'perm' ? 'err-perm' : 'err-net';
}
