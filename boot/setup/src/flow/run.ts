// The stage engine that install and update runs share, and the install run's stages: the compute engine,
// the models, their check, their measurement, the first model warmed and the assistant Worker.
//
// One stage sequence acts at a time. Each start and each pause raises the run's token; a sequence, and every
// event of the streams and of the engine install it waits on, acts only while the token is still its own,
// so late events and results of a paused or restarted run change nothing. A stopped sequence can still be
// waiting on a call that cannot be called off (the app install downloads on after a pause): the next
// sequence begins its stages only once that one has let go, so no shell call is ever asked for twice.
import { formatGb, formatOneDecimal, tt } from '../i18n';
import { shellInvoke, shellInvokeStrict, shellListen } from '../lib/bridge';
import { getJson, requestJson, streamPost, type StreamResult } from '../lib/engine';
import { errorText, type Route } from './logic';
import { PROGRESS_FILE, progressRecord, runFromProgress, type SetupProgress } from './progress';
import { writeRecord } from './records';
import { entryOf, runNeedGb, type RunPlan } from './runPlan';
import { isNewer } from './version';
import type { Agent } from './assistant';
import {
  addLog, addRate, classifyFetchError, emptyRun, enginePercent, errorScreen, fetchedBytes, INSTALL_STAGES, spaceError,
  totalBytes,
} from './stages';
import type { FitVerdict, InstalledModel, RunModel, RunState, Stage, StageError } from './types';

export type StageResult = void | 'paused' | StageError;
/** One stage's work, given the token of the sequence it runs in. */
export type StageStep = (token: number) => Promise<StageResult>;

/** What the run needs of the flow around it. */
export type RunDeps = {
  plan: () => RunPlan;
  /** The run record changed; the screens redraw with this copy. */
  publish: (run: RunState) => void;
  go: (screen: string, route?: Route) => void;
  setFlow: (p: { installed?: InstalledModel[]; ollamaVersion?: string | null; assistant?: Agent; selection?: string[] }) => void;
  refreshOllama: () => Promise<void>;
  /** The start-up data load again; the engine's recommendations answer, or null. */
  dataLoad: () => Promise<{ fit?: FitVerdict | null } | null>;
  /** Finds or creates the assistant Worker with this name on the local engine. */
  findAssistant: (name: string) => Promise<{ agent: Agent | null; error?: string }>;
  /** The update run's own stage table and steps. */
  updateRun?: { stages: Stage[]; steps: (runner: Runner) => Record<string, StageStep> };
  appVersion: string | null;
  now: () => number;
  sleep: (ms: number) => Promise<void>;
};

export const OLLAMA_INSTALL_PROGRESS = 'kavelo://ollama-install-progress';
const PULL_ATTEMPTS = 15;
const BUSY_WAIT_MS = 2000;
const PROGRESS_SAVE_MS = 3000;
const FINISH_PAUSE_MS = 900;

const isEmbedding = (id: string) => /embed/i.test(id);
const obj = (v: unknown): Record<string, unknown> => (v && typeof v === 'object' ? (v as Record<string, unknown>) : {});
const runsOn = (version: string | null | undefined) =>
  `ollama ${version ? `${version} ` : ''}${tt('draait op')} 127.0.0.1:11434`;

/** The outcome of a stream the run reads to its "done" event: ok, or the failure's text. */
type Outcome = { ok: true } | { ok: false; error: string; status?: number; detail?: string };

function outcome(res: StreamResult, endedWell: boolean): Outcome {
  const r = res as { ok?: boolean; ended?: boolean; error?: string; status?: number; detail?: string };
  if (r.ok && (!r.ended || endedWell)) return { ok: true };
  if (r.ok) return { ok: false, error: 'stream_interrupted' };
  return { ok: false, error: r.error ?? 'stream_interrupted', status: r.status, detail: r.detail };
}

/** Ends a stream on its "done" (or other final) event, or on its "error" event with that event's message. */
const finalOn = (doneType: string, fallback: string) => (e: unknown) => {
  const ev = obj(e);
  if (ev.type === doneType) return { ok: true };
  if (ev.type === 'error') return { ok: false, error: typeof ev.message === 'string' && ev.message ? ev.message : fallback };
  return undefined;
};

export class Runner {
  run: RunState = emptyRun();
  private lastProgressSave = 0;
  /** The stage sequence under way, also one stopped that still waits on its stage's call; else null. */
  private acting: Promise<void> | null = null;

  constructor(private readonly d: RunDeps) {}

  private live(token: number): boolean {
    return this.run.token === token;
  }

  changed(): void {
    this.d.publish({ ...this.run });
  }

  log(line: string, prefix?: string): void {
    addLog(this.run, line, prefix);
  }

  setPercent(key: string, percent: number): void {
    this.run.pr[key] = percent;
    this.changed();
  }

  /** Saves the progress record; saves of the file land in the order they were made. */
  save(): void {
    void writeRecord(PROGRESS_FILE, progressRecord(this.run, new Date(this.d.now())));
  }

  private keepAlive(on: boolean): void {
    void shellInvoke('installer_keep_alive', { on });
  }

  /** Checks the disk and starts an install run of the effective selection, or shows "err-space". */
  startRun(free?: number | null): void {
    const p = this.d.plan();
    this.run.abort?.abort();
    const run = emptyRun(INSTALL_STAGES, this.run.token + 1);
    run.models = p.selection.map((id): RunModel => {
      const e = entryOf(p, id);
      const have = e?.have === true;
      return { id, role: e?.role ?? 'Algemene vragen', gb: e?.gb ?? 0, have, done: 0, total: 0, state: have ? 'done' : null, layers: {}, same: false };
    });
    this.run = run;
    const error = spaceError(free === undefined ? p.free : free, runNeedGb(p, p.selection));
    if (error) {
      run.error = error;
      this.changed();
      this.d.go('err-space', 'local');
      return;
    }
    this.changed();
    this.d.go('run', 'local');
    void this.runStages();
  }

  /** Stops the run where it is; the stage under way is told to stop and its results are ignored. */
  pause(): void {
    const run = this.run;
    const current = run.stages.find((s) => (run.pr[s.k] ?? 0) < 100);
    if (current?.k === 'engine') void shellInvoke('ollama_install_cancel');
    if (current?.k === 'measure') void requestJson('POST', '/api/benchmark/stop', {});
    run.abort?.abort();
    run.token++;
    run.running = false;
    this.keepAlive(false);
    this.save();
    this.changed();
  }

  /** Shows the run screen of the run's kind and goes on with the stages not yet complete. */
  resume(): void {
    this.d.go(this.run.update ? 'update-run' : 'run');
    void this.runStages();
  }

  /** After "err-space": looks at the engine's data and the free space again, then resumes or starts. */
  async recheckSpace(): Promise<void> {
    const token = this.run.token;
    const answer = await this.d.dataLoad();
    if (!this.live(token)) return;
    const p = this.d.plan();
    const fitFree = answer?.fit?.disk_free_gb;
    const free = typeof fitFree === 'number' ? fitFree : p.free;
    const error = spaceError(free, runNeedGb(p, p.selection));
    if (error) {
      this.run.error = error;
      this.changed();
    } else if (this.run.models.length > 0) this.resume();
    else this.startRun(free);
  }

  /**
   * A run interrupted earlier, from its progress record: an update run goes on at once, an install waits.
   * While a run of this page acts the record is that run's own, and it is left to it.
   */
  resumeFrom(rec: SetupProgress): void {
    if (this.acting) return;
    const update = rec.kind === 'update' ? this.d.updateRun : undefined;
    const stages = rec.kind === 'update' ? (update?.stages ?? []) : INSTALL_STAGES;
    const plan = this.d.plan();
    const run = runFromProgress(rec, stages, (id) => entryOf(plan, id), this.run.token + 1);
    if (rec.kind !== 'update') run.update = null;
    const pendingApp = run.update?.pending_app;
    // The app update took effect before the restart when the running app is at least that version.
    if (typeof pendingApp === 'string' && !isNewer(pendingApp, this.d.appVersion)) run.pr.app = 100;
    this.run = run;
    this.d.setFlow({ selection: run.models.map((m) => m.id) });
    this.changed();
    if (rec.kind === 'update') {
      this.d.go('update-run', 'update');
      if (update) void this.runStages();
    } else this.d.go('run', 'local');
  }

  private steps(): Record<string, StageStep> {
    const install: Record<string, StageStep> = {
      engine: (t) => this.engineStage(t),
      models: (t) => this.modelsStage(t),
      verify: (t) => this.verifyStage(t),
      measure: (t) => this.measureStage(t),
      warm: (t) => this.warmStage(t),
      worker: (t) => this.workerStage(t),
    };
    // The update run fetches, checks and measures as the install run does; its other stages are its own.
    if (this.run.update && this.d.updateRun) return { ...install, ...this.d.updateRun.steps(this) };
    return install;
  }

  /**
   * Runs the stages below 100 in table order until one pauses or fails, or all are done. A start while the
   * run is running already is refused; one after a pause waits until the stopped sequence has ended.
   */
  async runStages(): Promise<void> {
    const run = this.run;
    if (run.running) return;
    const token = ++run.token;
    run.running = true;
    run.error = null;
    run.failed = null;
    run.finished = false;
    this.keepAlive(true);
    this.changed();
    while (this.acting) {
      await this.acting;
      if (!this.live(token)) return;
    }
    const sequence = this.sequence(run, token);
    this.acting = sequence;
    try {
      await sequence;
    } finally {
      if (this.acting === sequence) this.acting = null;
    }
  }

  private async sequence(run: RunState, token: number): Promise<void> {
    const steps = this.steps();
    for (const stage of run.stages) {
      if ((run.pr[stage.k] ?? 0) >= 100) continue;
      if (!this.live(token)) return;
      run.pr[stage.k] ??= 0;
      this.changed();
      let result: StageResult;
      try {
        const step = steps[stage.k];
        if (!step) throw new Error(`no step for stage ${stage.k}`);
        result = await step(token);
      } catch (e) {
        result = { kind: 'net', detail: errorText(e) };
      }
      if (!this.live(token)) return;
      if (result === 'paused') {
        run.running = false;
        this.keepAlive(false);
        this.save();
        this.changed();
        return;
      }
      if (result) {
        run.running = false;
        run.error = result;
        run.failed = stage.k;
        this.keepAlive(false);
        this.save();
        this.log(result.detail);
        this.changed();
        const screen = errorScreen(result.kind);
        if (screen) this.d.go(screen);
        return;
      }
      run.pr[stage.k] = 100;
      this.save();
      this.changed();
    }
    run.running = false;
    run.finished = true;
    this.changed();
    void writeRecord(PROGRESS_FILE, null);
    this.keepAlive(false);
    void shellInvoke('installer_attention');
    const installed = await getJson<{ models?: InstalledModel[] }>('/api/models/installed');
    if (installed) this.d.setFlow({ installed: installed.models ?? [] });
    await this.d.sleep(FINISH_PAUSE_MS);
    if (this.live(token)) this.d.go(run.update ? 'done' : 'worker');
  }

  private async installEngine(token: number): Promise<StageResult> {
    const p = this.d.plan();
    const art = p.engineArt;
    if (!art) return { kind: 'net', detail: tt('geen installatiebestand voor dit systeem in het manifest') };
    this.log(`GET ${art.url.split('?')[0].split('/').pop() ?? ''} · ${art.size_mb} MB`);
    this.changed();
    const stop = shellListen<{ phase?: unknown; percent?: unknown; detail?: unknown }>(OLLAMA_INSTALL_PROGRESS, (e) => {
      if (!this.live(token)) return;
      const { phase, percent, detail } = obj(e.payload);
      this.run.pr.engine = enginePercent(String(phase), Number(percent) || 0);
      this.log(`${String(phase)} · ${String(detail ?? '')}`, `${String(phase)} ·`);
      this.changed();
    });
    try {
      await shellInvokeStrict('ollama_install_managed', { url: art.url, sha256: art.sha256 });
    } catch (e) {
      stop();
      return installFailure(e);
    }
    stop();
    if (!this.live(token)) return 'paused';
    this.run.engineGb = p.engineGb;
    const answer = await getJson<{ installed?: string | null }>('/api/system/ollama-version');
    await this.d.refreshOllama();
    if (!this.live(token)) return 'paused';
    const version = answer ? (answer.installed ?? null) : null;
    if (answer) this.d.setFlow({ ollamaVersion: version });
    this.run.pr.engine = 100;
    this.log(runsOn(answer ? version : p.engineVersion));
    this.changed();
  }

  private async engineStage(token: number): Promise<StageResult> {
    const p = this.d.plan();
    if (p.needsEngine) return this.installEngine(token);
    if (p.ollama?.running) {
      this.log(runsOn(p.ollamaVersion));
      this.setPercent('engine', 100);
      return;
    }
    this.log('ollama serve');
    this.changed();
    try {
      await shellInvokeStrict('ollama_start');
    } catch (e) {
      return { kind: 'perm', detail: errorText(e) };
    }
    if (!this.live(token)) return 'paused';
    this.log(runsOn(null));
    this.setPercent('engine', 100);
  }

  private onPullEvent(token: number, m: RunModel, e: unknown): void {
    if (!this.live(token)) return;
    const ev = obj(e);
    if (ev.type === 'kept') {
      const tag = obj(ev.previous).backup_tag;
      if (ev.previous) this.log(`${tt('vorige versie bewaard als')} ${String(tag ?? '')}`);
      this.changed();
      return;
    }
    if (ev.type !== 'progress') return;
    const status = typeof ev.status === 'string' ? ev.status : '';
    const layer = /^pulling ([0-9a-f]{6,})/.exec(status);
    if (layer && typeof ev.total === 'number') {
      m.layers[layer[1]] = { c: typeof ev.completed === 'number' ? ev.completed : 0, t: ev.total };
      const short = `pulling ${layer[1].slice(0, 12)}`;
      this.log(`${short} · ${formatGb(ev.total / 1e9)}`, short);
    } else if (status) this.log(status);
    const layers = Object.values(m.layers);
    m.done = layers.reduce((sum, l) => sum + l.c, 0);
    m.total = Math.max(layers.reduce((sum, l) => sum + l.t, 0), m.gb * 1e9);
    const fetched = fetchedBytes(this.run.models);
    this.run.pr.models = Math.min(99, (fetched / Math.max(1, totalBytes(this.run.models))) * 100);
    const now = this.d.now();
    addRate(this.run, now, fetched);
    if (now - this.lastProgressSave > PROGRESS_SAVE_MS) {
      this.lastProgressSave = now;
      this.save();
    }
    this.changed();
  }

  /** Reads the models' old scores before an update run fetches new versions; set by the update run. */
  beforeModels?: (token: number) => Promise<void>;

  private async modelsStage(token: number): Promise<StageResult> {
    if (this.beforeModels) await this.beforeModels(token);
    let engineUpdated = false;
    for (const m of this.run.models) {
      if (m.state === 'done') continue;
      this.log(`pulling manifest · ${m.id}`);
      this.changed();
      let fetched = false;
      for (let attempt = 0; attempt < PULL_ATTEMPTS && !fetched; attempt++) {
        const abort = new AbortController();
        this.run.abort = abort;
        const id = encodeURIComponent(m.id);
        const res = m.same
          ? await streamPost(`/api/models/${id}/update`, {}, (e) => this.onPullEvent(token, m, e), abort.signal, finalOn('done', 'pull_failed'))
          : await streamPost('/api/models/pull', { name: m.id }, (e) => this.onPullEvent(token, m, e), abort.signal, finalOn('done', 'pull_failed'));
        if (!this.live(token)) return 'paused';
        const out = outcome(res, false);
        if (out.ok) {
          m.state = 'done';
          fetched = true;
          continue;
        }
        if (out.error === 'paused') return 'paused';
        const kind = classifyFetchError(out.error);
        if (kind === 'busy') {
          await this.d.sleep(BUSY_WAIT_MS);
          if (!this.live(token)) return 'paused';
          continue;
        }
        const art = this.d.plan().engineArt;
        if (kind === 'outdated' && !engineUpdated && art) {
          engineUpdated = true;
          this.log(tt('de rekenmotor is te oud voor dit model; hij wordt bijgewerkt'));
          this.changed();
          try {
            await shellInvokeStrict('ollama_install_managed', { url: art.url, sha256: art.sha256 });
          } catch (e) {
            return { kind: 'net', detail: errorText(e) };
          }
          if (!this.live(token)) return 'paused';
          continue;
        }
        return { kind: kind === 'perm' ? 'net' : kind, detail: `pull ${m.id} · ${out.error}` };
      }
      if (!fetched) return { kind: 'net', detail: `pull ${m.id} · busy` };
      this.save();
      this.changed();
    }
    this.setPercent('models', 100);
  }

  private async verifyStage(token: number): Promise<StageResult> {
    const answer = await getJson<{ models?: InstalledModel[] }>('/api/models/installed');
    if (!this.live(token)) return 'paused';
    if (!answer) return { kind: 'net', detail: 'GET /api/models/installed · no answer' };
    const installed = answer.models ?? [];
    this.d.setFlow({ installed });
    for (const m of this.run.models) {
      const entry = installed.find((x) => x.id === m.id);
      if (!entry) return { kind: 'net', detail: `${m.id} · ${tt('niet gevonden na het ophalen')}` };
      const man = await getJson<{ manifest?: { digest_short?: string; license_name?: string } }>(
        `/api/v1/models/${encodeURIComponent(m.id)}/manifest`,
      );
      if (!this.live(token)) return 'paused';
      const digest = man?.manifest?.digest_short || (entry.digest ? entry.digest.replace(/^sha256:/, '').slice(0, 12) : '');
      const license = man?.manifest?.license_name;
      const gb = typeof entry.size_bytes === 'number' ? entry.size_bytes / 1e9 : (entry.size_gb ?? 0);
      this.log(`${m.id} · ${digest ? `sha256 ${digest}` : 'ok'}${license ? ` · ${license}` : ''} · ${formatGb(gb)}`);
      this.changed();
    }
    this.setPercent('verify', 100);
  }

  private async measureStage(token: number): Promise<StageResult> {
    const run = this.run;
    const ids = run.models.filter((m) => !isEmbedding(m.id)).map((m) => m.id);
    if (ids.length === 0) return this.setPercent('measure', 100);
    const abort = new AbortController();
    run.abort = abort;
    let finishedModels = 0;
    let part = 0;
    const measure = tt('meten');
    const res = await streamPost(
      '/api/benchmark/run',
      { models: ids, quick: true, only_stale: false },
      (e) => {
        if (!this.live(token)) return;
        const ev = obj(e);
        if (ev.type === 'progress') {
          this.log(`${measure}: ${String(ev.category)} · ${String(ev.model)}`, `${measure}: ${String(ev.category)}`);
          if (typeof ev.test === 'number' && typeof ev.total === 'number' && ev.total > 0) part = Math.min(1, ev.test / ev.total);
        } else if (ev.type === 'category_done') {
          run.measured.kinds.add(String(ev.category));
          run.measured.entries += typeof ev.confidence === 'number' ? ev.confidence : 0;
          this.log(`${String(ev.category)} · ${String(ev.model)} · ${formatOneDecimal(Number(ev.score) * 100)}`);
        } else if (ev.type === 'model_done') {
          finishedModels++;
          part = 0;
          if (typeof ev.overall === 'number') run.measured.scores[String(ev.model)] = ev.overall;
        }
        run.pr.measure = Math.min(99, ((finishedModels + part) / ids.length) * 100);
        this.changed();
      },
      abort.signal,
      finalOn('complete', 'measure_failed'),
    );
    if (!this.live(token)) return 'paused';
    const out = outcome(res, true);
    if (!out.ok) {
      if (out.error === 'paused') return 'paused';
      // A measurement that cannot run does not stop the run.
      if (out.status === 409) this.log(tt('er loopt al een meting; deze stap wordt overgeslagen'));
      else this.log(`${measure} · ${out.error}${out.detail ? ` · ${out.detail}` : ''}`);
    }
    this.setPercent('measure', 100);
  }

  private async warmStage(token: number): Promise<StageResult> {
    const first = this.run.models.find((m) => !isEmbedding(m.id));
    if (!first) return this.setPercent('warm', 100);
    const abort = new AbortController();
    this.run.abort = abort;
    const res = await streamPost(
      '/api/setup/warmup',
      { models: [first.id] },
      (e) => {
        if (!this.live(token)) return;
        const ev = obj(e);
        if (ev.type === 'load') {
          this.log(`loading model into memory · ${first.id} · ${formatOneDecimal(Number(ev.load_ms) / 1000)} s`);
          this.run.pr.warm = 50;
        } else if (ev.type === 'probe') {
          this.log(`probe ${String(ev.role)} · ${String(ev.probe_ms)} ms · ${ev.ok === false ? 'fail' : 'ok'}`);
        }
        this.changed();
      },
      abort.signal,
      finalOn('done', 'warmup_failed'),
    );
    if (!this.live(token)) return 'paused';
    if ((res as { ok?: boolean }).ok === false && abort.signal.aborted) return 'paused';
    this.setPercent('warm', 100);
  }

  private async workerStage(token: number): Promise<StageResult> {
    const { agent, error } = await this.d.findAssistant('Wimke');
    if (!this.live(token)) return 'paused';
    if (agent) {
      this.d.setFlow({ assistant: agent });
      this.log(`${tt('Wimke klaargezet')} · ${agent.id.slice(0, 8)}`);
    } else this.log(`${tt('Wimke niet klaargezet')} · ${error ?? ''}`);
    this.setPercent('worker', 100);
  }
}

/** What a failed engine install means for the run. */
export function installFailure(e: unknown): StageResult {
  const o = obj(e);
  if (typeof o.kind !== 'string') return { kind: 'perm', detail: errorText(e) };
  const detail = String(o.detail ?? '');
  if (detail === 'cancelled') return 'paused';
  if (o.kind === 'perm') {
    // Clears the partly downloaded archive.
    void shellInvoke('ollama_install_cancel');
    return { kind: 'perm', detail };
  }
  if (o.kind === 'verify') return { kind: 'net', detail };
  if (o.kind === 'unsupported') return { kind: 'perm', detail };
  return { kind: o.kind, detail };
}
