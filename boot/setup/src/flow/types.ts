import type { Switched } from './update';
// Records the Installer reads from the shell and the engine, as far as its frame uses them.
export type HostInfo = {
  chip: string | null;
  ram_gb: number | null;
  free_gb: number | null;
  os: string | null;
  documents: string | null;
};
export type FitVerdict = {
  verdict?: string;
  dimensions?: { disk?: string; ram?: string };
  disk_free_gb?: number;
  ram_gb?: number;
  chip?: string;
};
export type OllamaStatus = {
  installed?: boolean | null;
  running?: boolean;
  managed?: boolean;
  supported?: boolean;
  version?: string | null;
  path?: string | null;
  os_version?: string | null;
};
export type ManifestModel = { id: string; role: string; size_gb: number; optional: boolean };
export type BundleManifest = {
  manifest_version?: number;
  published_at?: string;
  engine?: {
    name?: string;
    version?: string;
    artifacts?: Record<string, { url: string; sha256: string; size_mb: number }>;
    fallback_download_page?: string;
  };
  models: ManifestModel[];
  source?: string;
  [k: string]: unknown;
};
export type InstalledModel = { id: string; size_bytes?: number; size_gb?: number; digest?: string };
/** What the done screen's summary reads of a run. */
export type RunSummary = { models: { id: string; total: number; gb: number }[]; measuredKinds: number; questions: number };
export type Stage = { k: string; l: string; w: number };
export type Layer = { c: number; t: number };
export type RunModel = {
  id: string;
  role: string;
  gb: number;
  have: boolean;
  done: number;
  total: number;
  state: 'done' | null;
  layers: Record<string, Layer>;
  same: boolean;
};
export type StageError = { kind: string; detail: string };
/** The run record: the stages with their percents, the models, the log and what the run learned. */
export type RunState = {
  stages: Stage[];
  pr: Record<string, number>;
  models: RunModel[];
  log: string[];
  rate: { t: number; bytes: number }[];
  running: boolean;
  finished: boolean;
  error: StageError | null;
  failed: string | null;
  token: number;
  abort: AbortController | null;
  engineGb: number;
  measured: { kinds: Set<string>; entries: number; scores: Record<string, number> };
  update: Record<string, unknown> | null;
  /** Update run: the replaced models' scores before the update, by model id; null until read. */
  oldScores: Record<string, number | null> | null;
  switched: Switched[];
};
export type { UpdateInfo } from './update';
export type ServerInfo = { name: string; role?: string };
export type CloudInfo = { token: string; identity: { org?: string; plan?: string; email?: string } | null };
