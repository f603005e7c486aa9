/// <reference types="vitest/config" />
// The Installer is built into plain static files under "setup/" of the embedded asset table. Relative
// addresses keep it loadable from the app's page scheme and from the page tests' loopback server alike.
import { fileURLToPath } from 'node:url';
import { build as bundle } from 'esbuild';
import { createServer, defineConfig, type Plugin } from 'vite';
import react from '@vitejs/plugin-react';

const here = fileURLToPath(new URL('.', import.meta.url));

// The two font files get the stable names the style sheet is known by; Vite adds the content hash.
function assetName(name: string | undefined): string {
  if (name?.startsWith('geist-sans-latin-400')) return 'assets/Geist-400-[hash][extname]';
  if (name?.startsWith('geist-mono-latin-500')) return 'assets/GeistMono-500-[hash][extname]';
  return 'assets/[name]-[hash][extname]';
}

// The first screen's pictures are written into the page (the window's shadow pictures into its style sheet, the
// logo into its markup), so that its first paint has them with no request of their own.
const inlined = (file: string) => /(window-shadow-(light|dark)\.png|kavelo_beeldmerk\.svg)$/.test(file);

// A plain first start's first screen is in the built page itself, so that the web view paints it before the
// script (366 KB) has loaded and run: the screen rendered by the page's own components, one template per
// language, and the small script of src/firstScreen.ts inlined after them, which shows the one of the page's
// language and then loads the page's script (announced to the loader at once, so that it is fetched meanwhile).
function firstScreen(): Plugin {
  return {
    name: 'kavelo-first-screen',
    apply: 'build',
    transformIndexHtml: {
      order: 'post',
      async handler(html, ctx) {
        const files = Object.values(ctx.bundle ?? {});
        const entry = files.find((f) => f.type === 'chunk' && f.isEntry);
        const tag = entry && `<script type="module" crossorigin src="./${entry.fileName}"></script>`;
        if (!entry || !tag || !html.includes(tag) || !html.includes('<div id="root"></div>'))
          throw new Error('first screen: the built page has not the entry script or the root it expects');
        const renderer = await createServer({
          configFile: false, root: here, plugins: [react()], logLevel: 'error', appType: 'custom',
          // Pictures are written in as the page's build writes them, so the markup is the page's own.
          build: { assetsInlineLimit: inlined },
          server: { middlewareMode: true, hmr: false, fs: { allow: [`${here}../..`] } },
        });
        let screens: Record<string, string>;
        try {
          screens = (await renderer.ssrLoadModule('/src/firstScreenMarkup.tsx')).firstScreens();
        } finally {
          await renderer.close();
        }
        const script = await bundle({
          stdin: { contents: `import { start } from './src/firstScreen'; start(${JSON.stringify(`./${entry.fileName}`)});`, resolveDir: here, loader: 'ts' },
          bundle: true, write: false, format: 'iife', minify: true, target: 'es2020',
        });
        const templates = Object.entries(screens).map(([lang, markup]) => `<template data-first-screen="${lang}">${markup}</template>`);
        return html
          .replace(tag, `<link rel="modulepreload" crossorigin href="./${entry.fileName}">`)
          .replace('<div id="root"></div>', ['<div id="root"></div>', ...templates, `<script>${script.outputFiles[0].text.trim()}</script>`].join('\n'));
      },
    },
  };
}

// The style sheet is written into the built page: the first paint needs it, and as a file of its own it would
// cost the page one more request to the shell before that paint. Its addresses, written relative to the style
// sheet, are made relative to the page.
function inlineStyleSheet(): Plugin {
  return {
    name: 'kavelo-inline-style-sheet',
    apply: 'build',
    transformIndexHtml: {
      order: 'post',
      handler(html, ctx) {
        const sheets = Object.values(ctx.bundle ?? {}).filter((f) => f.type === 'asset' && f.fileName.endsWith('.css'));
        const sheet = sheets[0];
        const tag = sheet && `<link rel="stylesheet" crossorigin href="./${sheet.fileName}">`;
        if (sheets.length !== 1 || !sheet || sheet.type !== 'asset' || !tag || !html.includes(tag))
          throw new Error('inline style sheet: the built page has not the one style sheet it expects');
        const folder = sheet.fileName.slice(0, sheet.fileName.lastIndexOf('/') + 1);
        const css = String(sheet.source).replaceAll('url(./', `url(./${folder}`);
        if (css.includes('</style')) throw new Error('inline style sheet: the style sheet would end the element');
        delete ctx.bundle![sheet.fileName];
        return html.replace(tag, `<style>${css}</style>`);
      },
    },
  };
}

export default defineConfig({
  base: './',
  plugins: [react(), firstScreen(), inlineStyleSheet()],
  // The icons beside the page come from the shared boot folder when the asset table is put together.
  publicDir: false,
  build: {
    outDir: process.env.KAVELO_PAGES_OUT ?? 'dist',
    emptyOutDir: true,
    // Files stay files, except the first screen's pictures (see inlined).
    assetsInlineLimit: inlined,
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
