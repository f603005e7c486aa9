// What the install run takes from the person's plan: the models chosen, what the catalogue knows of each,
// the compute engine's install archive and whether it must be installed, and the free disk space.
import type { BundleManifest, InstalledModel, OllamaStatus } from './types';

export type EngineArtifact = { url: string; sha256: string; size_mb: number };
export type CatalogFacts = { role: string; gb: number; have: boolean };

export type RunPlan = {
  /** The effective selection: the person's choice, else the recommended set. */
  selection: string[];
  /** The catalogue's entry for a model id, if it has one. */
  entry: (id: string) => CatalogFacts | undefined;
  engineArt: EngineArtifact | null;
  engineGb: number;
  needsEngine: boolean;
  free: number | null;
  ollama: OllamaStatus | null;
  ollamaVersion: string | null;
  /** The version of the engine the manifest names. */
  engineVersion: string | null;
};

/** GB still to fetch for these ids: the catalogued ones that are not on this computer yet. */
export function toFetchGb(plan: Pick<RunPlan, 'entry'>, ids: string[]): number {
  return ids.reduce((sum, id) => {
    const e = plan.entry(id);
    return e && !e.have ? sum + e.gb : sum;
  }, 0);
}

/** Space a run needs before the buffer: the models still to fetch and, when it must come, the engine. */
export const runNeedGb = (plan: RunPlan, ids: string[]): number => toFetchGb(plan, ids) + (plan.needsEngine ? plan.engineGb : 0);

// The plan screens bring the full catalogue; until then the run reads the engine's recommendations and the
// manifest in use the same way they do.
const ROLE_LABELS: Record<string, string> = {
  writing: 'Schrijven en samenvatten', summarization: 'Schrijven en samenvatten', creative: 'Schrijven en samenvatten',
  creative_writing: 'Schrijven en samenvatten', fast: 'Snelle, korte vragen', speed: 'Snelle, korte vragen',
  coding: 'Code', code: 'Code', code_generation: 'Code', reasoning: 'Grondig nadenken, langzamer',
  multilingual: 'Vertalen', translation: 'Vertalen', 'speech-to-text': 'Gesprekken uitschrijven',
};
export const roleLabel = (role: unknown): string =>
  typeof role === 'string' && Object.hasOwn(ROLE_LABELS, role) ? ROLE_LABELS[role] : 'Algemene vragen';

/** a is a newer version than b: dotted whole numbers compared part by part, one leading "v" dropped. */
export function isNewer(a: string | null | undefined, b: string | null | undefined): boolean {
  if (!a || !b) return false;
  const parts = (v: string) => v.replace(/^v/, '').split('.').map((p) => (/^\d+$/.test(p) ? Number(p) : 0));
  const x = parts(a);
  const y = parts(b);
  for (let i = 0; i < Math.max(x.length, y.length); i++) {
    const d = (x[i] ?? 0) - (y[i] ?? 0);
    if (d !== 0) return d > 0;
  }
  return false;
}

type Recommended = { id: string; role?: string; size_gb?: number; is_installed?: boolean };

export function planOf(s: {
  selection: string[] | null;
  recommended: Recommended[];
  manifest: BundleManifest;
  installed: InstalledModel[];
  fits: Record<string, string>;
  ollama: OllamaStatus | null;
  ollamaVersion: string | null;
  free: number | null;
}): RunPlan {
  const have = new Set(s.installed.map((m) => m.id));
  const catalog = new Map<string, CatalogFacts & { rec: boolean; fit: string }>();
  const add = (m: Recommended | undefined, rec: boolean) => {
    if (!m?.id || catalog.has(m.id) || /embed/i.test(m.id)) return;
    const gb = typeof m.size_gb === 'number' ? m.size_gb : 0;
    const fit = s.fits[m.id] === 'no' ? 'no' : 'ok';
    catalog.set(m.id, { role: roleLabel(m.role), gb, have: have.has(m.id) || m.is_installed === true, rec, fit });
  };
  const first = s.recommended.length > 0 ? s.recommended.map((m) => m.id) : s.manifest.models.filter((m) => !m.optional).map((m) => m.id);
  for (const id of first) add(s.recommended.find((m) => m.id === id) ?? s.manifest.models.find((m) => m.id === id), true);
  for (const m of s.manifest.models) add(m, false);
  const recommendedSet = [...catalog].filter(([, e]) => e.rec && e.fit !== 'no').map(([id]) => id);

  const engine = s.manifest.engine;
  const art = engine?.artifacts?.['darwin-aarch64'] ?? null;
  const engineNewer = s.ollama?.installed === true && !!art && !!engine && isNewer(engine.version, s.ollamaVersion);
  return {
    selection: s.selection ?? recommendedSet,
    entry: (id) => catalog.get(id),
    engineArt: art,
    engineGb: art ? art.size_mb / 1000 : 0,
    needsEngine: s.ollama ? s.ollama.installed === false || engineNewer : true,
    free: s.free,
    ollama: s.ollama,
    ollamaVersion: s.ollamaVersion,
    engineVersion: engine?.version ?? null,
  };
}
