import type { BundleManifest } from './types';

// The copy of the bundle manifest the page carries, used until the engine answers with its own. The engine
// archive's address and checksum are added with the compute-engine screen that installs from them.
export const BUILTIN_MANIFEST: BundleManifest = {
  manifest_version: 1,
  published_at: '2026-09-05',
  engine: { name: 'ollama', version: '0.33.2', artifacts: {} },
  models: [
    { id: 'qwen3:4b', role: 'fast', size_gb: 2.5, optional: false },
    { id: 'gemma3:4b', role: 'general', size_gb: 3.34, optional: false },
    { id: 'qwen2.5-coder:7b', role: 'coding', size_gb: 4.68, optional: true },
  ],
  agent: { name: 'Zurezoza', role: 'general' },
  source: 'offline',
};
