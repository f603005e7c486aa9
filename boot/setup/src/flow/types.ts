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
export type RunModel = { id: string; total: number; gb: number };
/** The install run's record, as far as the frame's summary reads it (the run itself comes with its screens). */
export type RunState = { models: RunModel[]; measuredKinds: number; questions: number };
export type UpdateInfo = { app: unknown; models: unknown[] };
export type ServerInfo = { name: string; role?: string };
export type CloudInfo = { token: string; identity: { org?: string; plan?: string; email?: string } | null };
