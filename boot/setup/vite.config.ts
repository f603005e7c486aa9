/// <reference types="vitest/config" />
// The Installer is built into plain static files under "setup/" of the embedded asset table. Relative
// addresses keep it loadable from the app's page scheme and from the page tests' loopback server alike.
import { fileURLToPath } from 'node:url';
import { defineConfig } from 'vite';
import react from '@vitejs/plugin-react';

const here = fileURLToPath(new URL('.', import.meta.url));

// The two font files get the stable names the style sheet is known by; Vite adds the content hash.
function assetName(name: string | undefined): string {
  if (name?.startsWith('geist-sans-latin-400')) return 'assets/Geist-400-[hash][extname]';
  if (name?.startsWith('geist-mono-latin-500')) return 'assets/GeistMono-500-[hash][extname]';
  return 'assets/[name]-[hash][extname]';
}

export default defineConfig({
  base: './',
  plugins: [react()],
  // The icons beside the page come from the shared boot folder when the asset table is put together.
  publicDir: false,
  build: {
    outDir: process.env.KAVELO_PAGES_OUT ?? 'dist',
    emptyOutDir: true,
    // Files stay files, except the window's shadow pictures: written into the style sheet they are there
    // for the first paint, with no request of their own.
    assetsInlineLimit: (file) => /window-shadow-(light|dark)\.png$/.test(file),
    rollupOptions: { output: { assetFileNames: (info) => assetName(info.names?.[0]) } },
  },
  resolve: {
    // Tests live outside this package (tests/pages/); they reach its packages through these names.
    alias: { 'playwright-core': `${here}node_modules/playwright-core/index.mjs` },
  },
  server: { fs: { allow: [`${here}../..`] } },
  test: {
    dir: `${here}../../tests/pages`,
    globals: true,
    environment: 'node',
    testTimeout: 120_000,
    hookTimeout: 120_000,
    // A test that checks nothing fails; polls wait long enough for a machine under load.
    expect: { requireAssertions: true, poll: { timeout: 30_000 } },
  },
});
