import type { BundleManifest } from './types';

// Where the compute engine's project publishes its release archives: one of the two places the shell's
// managed install downloads from (manifest/manifest.hpp). The archive's published checksum cannot be known
// when this page is written; the release process fills it in below, and until then no download verifies.
const RELEASES = 'https://github.com/ollama/ollama/releases/download/v0.33.2';
const PLACEHOLDER_SHA256 = '0'.repeat(64);
const MAC_ARCHIVE = {
  url: `${RELEASES}/ollama-darwin.tgz`,
  sha256: PLACEHOLDER_SHA256,
  size_mb: 151,
};

// The copy of the bundle manifest the page carries, used until the engine answers with its own.
export const BUILTIN_MANIFEST: BundleManifest = {
  manifest_version: 1,
  published_at: '2026-09-05',
  engine: {
    name: 'ollama',
    version: '0.33.2',
    artifacts: {
      'darwin-aarch64': MAC_ARCHIVE,
      'darwin-x86_64': MAC_ARCHIVE,
      'windows-x86_64': {
        url: `${RELEASES}/ollama-windows-amd64.zip`,
        sha256: PLACEHOLDER_SHA256,
        size_mb: 1393,
      },
    },
    fallback_download_page: 'https://ollama.com/download',
  },
  models: [
    { id: 'qwen3:4b', role: 'fast', size_gb: 2.5, optional: false },
    { id: 'gemma3:4b', role: 'general', size_gb: 3.34, optional: false },
    { id: 'qwen2.5-coder:7b', role: 'coding', size_gb: 4.68, optional: true },
  ],
  agent: { name: 'Zurezoza', role: 'general' },
  voice: {
    id: 'large-v3-turbo-q5_0',
    label: 'Whisper large-v3-turbo (Q5)',
    size_mb: 547,
    role: 'speech-to-text',
    note: 'Gesprekken uitschrijven, op deze computer.',
  },
  source: 'offline',
};
