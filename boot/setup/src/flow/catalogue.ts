// Which models the plan screen offers and what the local route needs: the catalogue built from the engine's
// recommendations and the bundle manifest, the fit words, the compute engine's archive and whether it must be
// installed, the disk space a run needs, and the fit verdict that can rule the local route out.
import { isNewer } from './version';
import type { BundleManifest, FitVerdict, InstalledModel, OllamaStatus } from './types';

export type Recommended = { id: string; role?: string; size_gb?: number; is_installed?: boolean };
export type Fit = 'ok' | 'slow' | 'no';
export type CatalogEntry = { id: string; role: string; m: string; gb: number; rec: boolean; fit: Fit; have: boolean };
export type EngineArtifact = { url: string; sha256: string; size_mb: number };
export type Block = { kind: 'disk'; free: number | null } | { kind: 'memory'; ram: number | null };

// The engine's role words and the label shown for each; any other word reads as general questions.
const ROLE_LABELS: [string[], string][] = [
  [['writing', 'summarization', 'creative', 'creative_writing'], 'Schrijven en samenvatten'],
  [['fast', 'speed'], 'Snelle, korte vragen'],
  [['coding', 'code', 'code_generation'], 'Code'],
  [['reasoning'], 'Grondig nadenken, langzamer'],
  [['multilingual', 'translation'], 'Vertalen'],
  [['speech-to-text'], 'Gesprekken uitschrijven'],
];

/** The Dutch label of an engine role word (looked up in the chosen language where it is shown). */
export function roleLabel(role: unknown): string {
  for (const [words, label] of ROLE_LABELS) if (typeof role === 'string' && words.includes(role)) return label;
  return 'Algemene vragen';
}

/** The engine's per-model fit as the plan screen reads it. */
export function fitWord(fit: unknown): Fit {
  return fit === 'tight' ? 'slow' : fit === 'no' ? 'no' : 'ok';
}

const sizeOf = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

export function buildCatalog(args: {
  recommended: Recommended[];
  manifest: BundleManifest;
  fits: Record<string, string>;
  installed: InstalledModel[];
}): CatalogEntry[] {
  const { recommended, manifest, fits } = args;
  const installed = new Set(args.installed.map((m) => m.id));
  const catalog: CatalogEntry[] = [];
  const add = (e: Recommended | undefined, rec: boolean) => {
    if (!e || typeof e.id !== 'string' || e.id === '') return;
    if (catalog.some((c) => c.id === e.id) || /embed/i.test(e.id)) return;
    catalog.push({
      id: e.id,
      role: roleLabel(e.role),
      m: e.id,
      gb: sizeOf(e.size_gb),
      rec,
      fit: fitWord(fits[e.id]),
      have: installed.has(e.id) || e.is_installed === true,
    });
  };
  const models = manifest.models ?? [];
  const first = recommended.length > 0 ? recommended.map((m) => m.id) : models.filter((m) => !m.optional).map((m) => m.id);
  for (const id of first) add(recommended.find((m) => m.id === id) ?? models.find((m) => m.id === id), true);
  for (const m of models) add(m, false);
  return catalog;
}

/** The recommended entries that fit, in catalogue order. */
export const recommendedSet = (catalog: CatalogEntry[]): string[] => catalog.filter((e) => e.rec && e.fit !== 'no').map((e) => e.id);

/** GB still to fetch for the given ids: what is in the catalogue and not on this computer yet. */
export const toFetchGb = (catalog: CatalogEntry[], ids: readonly string[]): number =>
  catalog.filter((e) => ids.includes(e.id) && !e.have).reduce((sum, e) => sum + e.gb, 0);

/**
 * The compute engine's archive for this system. Both macOS keys of the bundle manifest name one universal
 * archive, so one key serves every Mac.
 */
export function engineArtifact(manifest: BundleManifest): EngineArtifact | null {
  return manifest.engine?.artifacts?.['darwin-aarch64'] ?? null;
}

/** The fit verdict's reason why this computer cannot run local models, or null. */
export function blockOf(fit: FitVerdict | null): Block | null {
  if (fit?.verdict !== 'nofit') return null;
  if (fit.dimensions?.disk === 'no' && fit.dimensions?.ram !== 'no') return { kind: 'disk', free: fit.disk_free_gb ?? null };
  return { kind: 'memory', ram: fit.ram_gb ?? null };
}

/** Where an Ollama program lies, shown as its folder (an app bundle as the bundle itself). */
export function placeOf(path: string | null | undefined): string | null {
  if (!path) return null;
  const folder = path.slice(0, Math.max(0, path.lastIndexOf('/'))).replace(/\/Contents\/Resources$/, '');
  return folder === '' ? null : folder;
}

export type Choice = {
  catalog: CatalogEntry[];
  recommendedSet: string[];
  selection: string[];
  engineArt: EngineArtifact | null;
  engineGb: number;
  engineNewer: boolean;
  needsEngine: boolean;
  needGb: number;
  block: Block | null;
  installedCount: number;
};

/** Everything the choice screens and the install run derive from the flow state. */
export function deriveChoice(s: {
  recommended: Recommended[];
  manifest: BundleManifest;
  fits: Record<string, string>;
  installed: InstalledModel[];
  ollama: OllamaStatus | null;
  ollamaVersion: string | null;
  selection: string[] | null;
  fit: FitVerdict | null;
}): Choice {
  const catalog = buildCatalog(s);
  const rec = recommendedSet(catalog);
  const selection = s.selection ?? rec;
  const engineArt = engineArtifact(s.manifest);
  const engineGb = engineArt ? sizeOf(engineArt.size_mb) / 1000 : 0;
  const engineNewer = s.ollama?.installed === true && !!engineArt && !!s.manifest.engine && isNewer(s.manifest.engine.version, s.ollamaVersion);
  const needsEngine = s.ollama ? s.ollama.installed === false || engineNewer : true;
  return {
    catalog,
    recommendedSet: rec,
    selection,
    engineArt,
    engineGb,
    engineNewer,
    needsEngine,
    needGb: toFetchGb(catalog, selection) + (needsEngine ? engineGb : 0) + 2,
    block: blockOf(s.fit),
    installedCount: s.installed.length,
  };
}
