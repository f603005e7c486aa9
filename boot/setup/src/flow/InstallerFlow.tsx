// The flow state every screen shares, its start-up loading, the update and resume triggers, and the finish.
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { desktopInfo, shellInvoke, shellInvokeStrict } from '../lib/bridge';
import { getJson } from '../lib/engine';
import { tt, ttf } from '../i18n';
import {
  errorText, firstRoute, firstScreen, hardware, pickMode, railRoute, smallestModel, summary, type Hardware, type Mode, type Route,
  type Summary,
} from './logic';
import { bearerToken, forgetBearerToken } from './cloud';
import { BUILTIN_MANIFEST } from './manifest';
import { deriveChoice, roleLabel, type Choice } from './catalogue';
import { DEFAULT_ASSISTANT_NAME, findOrCreateAssistant, type Agent, type Target } from './assistant';
import { KAVELO_CLOUD } from '../lib/hosts';
import { isSetupProgress, PROGRESS_FILE } from './progress';
import { readRecord, writeRecord } from './records';
import { Runner } from './run';
import { entryOf, runPlanOf } from './runPlan';
import { emptyRun } from './stages';
import { sleep, within } from './time';
import { gatherUpdates, snooze, updateSummary, type UpdateChoice } from './update';
import { readOldScores, UPDATE_STAGES, updateOf, updateRunRecord, updateSteps } from './updateRun';
import type {
  BundleManifest, CloudInfo, FitVerdict, HostInfo, InstalledModel, OllamaStatus, RunState, ServerInfo, UpdateInfo,
} from './types';

export type FlowState = {
  screen: string;
  route: string;
  host: HostInfo | null;
  fit: FitVerdict | null;
  recommended: { id: string; role?: string; size_gb?: number; is_installed?: boolean }[];
  manifest: BundleManifest;
  installed: InstalledModel[];
  fits: Record<string, string>;
  ollama: OllamaStatus | null;
  ollamaVersion: string | null;
  selection: string[] | null;
  assistant: Agent | null;
  cloud: CloudInfo | null;
  server: ServerInfo | null;
  modelRam: number;
  upd: UpdateInfo;
  finishing: boolean;
  finishError: string | null;
  ready: boolean;
  run: RunState;
};

export type Flow = Omit<FlowState, 'selection'> & Choice & {
  mode: Mode;
  hw: Hardware;
  offlineManifest: boolean;
  smallest: InstalledModel | null;
  toasts: { id: number; text: string }[];
  go: (screen: string, route?: Route) => void;
  toast: (text: string) => void;
  summary: () => Summary;
  finish: () => Promise<void>;
  setServer: (server: ServerInfo) => void;
  setCloud: (cloud: CloudInfo) => void;
  setSelection: (ids: string[] | null) => void;
  /** Finds or creates the assistant for the current route and keeps it; failures leave none. */
  ensureAssistant: () => Promise<void>;
  setAssistant: (assistant: Agent | null) => void;
  /** Where the assistant's calls go on the current route. */
  assistantTarget: () => Target;
  setModelRam: (gb: number) => void;
  startRun: () => void;
  pause: () => void;
  resume: () => void;
  recheckSpace: () => Promise<void>;
  startUpdate: (choice: UpdateChoice) => void;
  later: () => Promise<void>;
};

const FlowContext = createContext<Flow | null>(null);

export function useFlow(): Flow {
  const f = useContext(FlowContext);
  if (!f) throw new Error('useFlow outside InstallerFlow');
  return f;
}

const HEALTH_CHECKS = 90;
const LATER_MS = 900;
const TOAST_MS = 2600;

/** Ollama's status from the shell, else as the engine sees it. */
async function ollamaStatus(): Promise<OllamaStatus> {
  const s = await shellInvoke<OllamaStatus>('ollama_status');
  if (s) return s;
  const e = await getJson<{ reachable?: boolean; installed?: string | null }>('/api/ollama/status');
  if (e) {
    return {
      installed: e.reachable === true ? true : null,
      running: e.reachable === true,
      managed: false,
      supported: true,
      version: e.installed ?? null,
    };
  }
  return { installed: null, running: false, managed: false };
}

export function InstallerFlow({ children }: { children: ReactNode }) {
  const hash = typeof location !== 'undefined' ? location.hash : '';
  const mode = useMemo(() => pickMode(hash, (globalThis as { __KAVELO_SETUP_MODE?: unknown }).__KAVELO_SETUP_MODE), [hash]);
  const [state, setState] = useState<FlowState>(() => ({
    screen: firstScreen(mode, hash),
    route: firstRoute(hash),
    host: null,
    fit: null,
    recommended: [],
    manifest: BUILTIN_MANIFEST,
    installed: [],
    fits: {},
    ollama: null,
    ollamaVersion: null,
    selection: null,
    assistant: null,
    cloud: null,
    server: null,
    modelRam: 0,
    upd: { app: null, models: [], roles: {} },
    finishing: false,
    finishError: null,
    ready: false,
    run: emptyRun(),
  }));
  const [toasts, setToasts] = useState<{ id: number; text: string }[]>([]);
  // The latest state, kept in step with every change, so that long tasks (the run) read what was just set.
  const current = useRef(state);
  const commit = useCallback((change: (s: FlowState) => FlowState) => {
    current.current = change(current.current);
    setState(current.current);
  }, []);
  const patch = useCallback((p: Partial<FlowState>) => commit((s) => ({ ...s, ...p })), [commit]);
  const finishing = useRef(false);
  const updateStarted = useRef(false);
  const alive = useRef(true);

  // Set once the page has left the screen it began on, by the person's choice or by a run of its own.
  const moved = useRef(false);
  const go = useCallback((screen: string, route?: Route) => {
    moved.current = true;
    commit((s) => ({ ...s, ...(route ? { route } : {}), screen }));
  }, [commit]);

  const toast = useCallback((text: string) => {
    const id = Date.now() + Math.random();
    setToasts((t) => [...t, { id, text }]);
    setTimeout(() => setToasts((t) => t.filter((x) => x.id !== id)), TOAST_MS);
  }, []);

  const finish = useCallback(async () => {
    if (finishing.current) return;
    finishing.current = true;
    patch({ finishing: true, finishError: null });
    // The cloud token was handed to the shell when the person signed in; the page does not keep it.
    forgetBearerToken();
    const s = current.current;
    const bundle = {
      version: desktopInfo.appVersion ?? null,
      installedAt: new Date().toISOString(),
      mode: s.route,
      models: s.route === 'local' ? s.run.models.map((m) => m.id) : [],
      assistant: s.assistant?.id ?? null,
    };
    // Setup is complete: a run record still open (a run the person left for "Nu al beginnen", or one paused
    // before they took another route) is closed, so that a later start checks for updates instead of
    // going back into that run.
    await within(Promise.all([writeRecord('state.json', bundle), writeRecord(PROGRESS_FILE, null)]), 8000);
    try {
      await shellInvokeStrict('mark_setup_complete');
    } catch (e) {
      finishing.current = false;
      if (!alive.current) return;
      commit((st) => ({ ...st, finishing: false, finishError: ttf('Kavelo openen lukte niet: {e}', { e: errorText(e) }), screen: 'done' }));
    }
  }, [patch, commit]);

  // The update check: an app update or newer model versions are offered on the update screen; with nothing
  // to offer, or with the question postponed, setup is finished at once.
  const startUpdateCheck = useCallback(async () => {
    if (updateStarted.current) return;
    updateStarted.current = true;
    const upd = await gatherUpdates({
      roleLabel,
      catalogRole: (id) => entryOf(deriveChoice(current.current), id)?.role,
      now: () => Date.now(),
    });
    if (!alive.current) return;
    if (upd) {
      patch({ upd });
      go('update', 'update');
    } else await finish();
  }, [finish, go, patch]);

  // Asks again tomorrow: the snooze is saved, the toast shown, and setup finishes a moment later.
  const later = useCallback(async () => {
    await snooze(Date.now());
    toast(tt('We vragen het morgen opnieuw'));
    await sleep(LATER_MS);
    await finish();
  }, [finish, toast]);

  // The start-up data load, run again by the recheck of the disk space; the recommendations answer.
  const dataLoad = useCallback(async () => {
    const [rec, man, inst, ver, status] = await Promise.all([
      getJson<{ fit?: FitVerdict; models?: FlowState['recommended'] }>('/api/setup/recommendations'),
      getJson<BundleManifest>('/api/setup/bundle-manifest'),
      getJson<{ models?: InstalledModel[] }>('/api/models/installed'),
      getJson<{ installed?: string | null }>('/api/system/ollama-version'),
      ollamaStatus(),
    ]);
    if (!alive.current) return rec;
    const p: Partial<FlowState> = { ollama: status };
    if (rec) Object.assign(p, { fit: rec.fit ?? null, recommended: rec.models ?? [] });
    const manifest = man && Array.isArray(man.models) ? man : current.current.manifest;
    if (manifest !== current.current.manifest) p.manifest = manifest;
    if (inst) p.installed = inst.models ?? [];
    if (ver) p.ollamaVersion = ver.installed ?? null;
    const ids = [...new Set([...(p.recommended ?? current.current.recommended).map((m) => m.id), ...manifest.models.map((m) => m.id)])];
    let fits: Record<string, string> = {};
    if (ids.length > 0) {
      const answer = await getJson<{ models?: { id: string; fit?: string }[] }>(`/api/v1/models/fit?ids=${encodeURIComponent(ids.join(','))}`);
      fits = Object.fromEntries((answer?.models ?? []).filter((m) => m.fit).map((m) => [m.id, m.fit!]));
    }
    if (alive.current) patch({ ...p, fits });
    return rec;
  }, [patch]);

  // The install run (and, with its own stages, the update run), created once for the page's life.
  const runner = useRef<Runner | null>(null);
  runner.current ??= new Runner({
    plan: () => {
      const s = current.current;
      return runPlanOf(deriveChoice(s), { ...s, free: hardware(s.host, s.fit).free });
    },
    publish: (run) => alive.current && patch({ run }),
    go,
    setFlow: (p) => alive.current && patch(p),
    refreshOllama: async () => {
      const status = await ollamaStatus();
      if (alive.current) patch({ ollama: status });
    },
    dataLoad,
    // The worker stage sets up the assistant on this computer's engine.
    findAssistant: (name) => findOrCreateAssistant(name),
    updateRun: { stages: UPDATE_STAGES, steps: updateSteps },
    appVersion: desktopInfo.appVersion ?? null,
    now: () => Date.now(),
    sleep,
  });
  const run = runner.current;
  run.beforeModels ??= (token) => readOldScores(run, token);

  useEffect(() => {
    alive.current = true;
    const hostFacts = async () => {
      for (let attempt = 0; attempt < 6; attempt++) {
        const h = await within(shellInvoke<HostInfo>('host_info'), 5000);
        if (!alive.current) return;
        if (h) return patch({ host: h });
        await sleep(2000);
      }
    };
    const engineAndData = async () => {
      const status = await ollamaStatus();
      if (!alive.current) return;
      patch({ ollama: status });
      for (let check = 0; check < HEALTH_CHECKS; check++) {
        const health = await getJson('/api/health');
        if (!alive.current) return;
        if (health !== null && health !== false && health !== '') break;
        await sleep(1000);
      }
      await dataLoad();
      if (alive.current) patch({ ready: true });
    };
    void hostFacts();
    void engineAndData();
    if (mode === 'update') {
      void within(readRecord(PROGRESS_FILE), 8000).then((r) => {
        if (alive.current && !isSetupProgress(r)) void startUpdateCheck();
      });
    }
    return () => {
      alive.current = false;
    };
  }, [mode, patch, dataLoad, startUpdateCheck]);

  // The start-up resume takes the person into an interrupted run only while they are still where the page
  // began on the local or update route: the server route the boot page sent them to, and any screen they or
  // this page's own run went on to since (the record may by then be that run's own), keep their place.
  const ready = state.ready;
  useEffect(() => {
    if (!ready) return;
    void readRecord(PROGRESS_FILE).then((r) => {
      if (!alive.current) return;
      if (isSetupProgress(r)) {
        if (!moved.current && firstRoute(hash) !== 'server') run.resumeFrom(r);
      } else if (mode === 'update') void startUpdateCheck();
    });
  }, [ready, mode, hash, run, startUpdateCheck]);

  // The page follows the system's light or dark preference while it lives.
  useEffect(() => {
    const q = globalThis.matchMedia?.('(prefers-color-scheme: dark)');
    const apply = () => {
      document.documentElement.dataset.mode = q?.matches ? 'dark' : 'light';
    };
    apply();
    q?.addEventListener('change', apply);
    return () => q?.removeEventListener('change', apply);
  }, []);

  const assistantTarget = useCallback((): Target => {
    if (current.current.route !== 'cloud') return {};
    return { base: KAVELO_CLOUD, bearer: current.current.cloud?.token ?? bearerToken() ?? undefined };
  }, []);

  const ensureAssistant = useCallback(async () => {
    const { agent } = await findOrCreateAssistant(DEFAULT_ASSISTANT_NAME, assistantTarget());
    if (alive.current && agent) patch({ assistant: agent });
  }, [assistantTarget, patch]);

  const flow: Flow = {
    ...state,
    ...deriveChoice(state),
    mode,
    hw: hardware(state.host, state.fit),
    offlineManifest: state.manifest.source === 'offline',
    smallest: smallestModel(state.installed),
    toasts,
    go,
    toast,
    finish,
    summary: () => {
      const u = railRoute(state.screen, state.route) === 'update' ? updateOf(state.run) : null;
      if (u) {
        return updateSummary({
          app: u.app,
          from: u.from,
          running: desktopInfo.appVersion ?? null,
          switched: state.run.switched,
          installedCount: state.installed.length,
        });
      }
      return summary({
        route: state.route === 'update' ? 'local' : (state.route as Route),
        server: state.server,
        cloud: state.cloud,
        run: { models: state.run.models, measuredKinds: state.run.measured.kinds.size, questions: state.run.measured.entries },
        installed: state.installed,
        ollamaVersion: state.ollamaVersion,
        manifestEngineVersion: state.manifest.engine?.version,
      });
    },
    setServer: (server) => patch({ server }),
    setCloud: (cloud) => patch({ cloud }),
    setSelection: (selection) => patch({ selection }),
    ensureAssistant,
    setAssistant: (assistant) => patch({ assistant }),
    assistantTarget,
    setModelRam: (modelRam) => patch({ modelRam }),
    startRun: () => run.startRun(),
    pause: () => run.pause(),
    resume: () => run.resume(),
    recheckSpace: () => run.recheckSpace(),
    startUpdate: (choice) => {
      run.run.abort?.abort();
      run.run = updateRunRecord(current.current.upd, choice, desktopInfo.appVersion ?? null, run.run.token + 1);
      run.changed();
      go('update-run', 'update');
      void run.runStages();
    },
    later,
  };
  return <FlowContext.Provider value={flow}>{children}</FlowContext.Provider>;
}
