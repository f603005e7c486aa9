// Opens the built Installer in Debian's Chromium (never a downloaded browser) the way the shell shows it: the
// staged asset folder served on 127.0.0.1, the fake page bridge injected first, the fake engine beside it,
// and the page's clock under the test's control.
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { startFakeEngine } from './fake-engine.mjs';
import { installFakeBridge } from './fake-bridge.mjs';

const stage = process.env.KAVELO_PAGES_STAGE;
const artefacts = process.env.KAVELO_PAGES_ARTEFACTS;
const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml', '.png': 'image/png', '.ico': 'image/x-icon', '.woff2': 'font/woff2' };

function startPageServer() {
  if (!stage) throw new Error('KAVELO_PAGES_STAGE names no staged pages folder');
  const server = http.createServer((req, res) => {
    const key = decodeURIComponent(new URL(req.url, 'http://x').pathname);
    const file = path.join(stage, path.normalize(key));
    if (!file.startsWith(stage) || !fs.existsSync(file) || !fs.statSync(file).isFile()) return res.writeHead(404).end();
    res.writeHead(200, { 'content-type': TYPES[path.extname(file)] ?? 'application/octet-stream' });
    fs.createReadStream(file).pipe(res);
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

/** One browser and one page server for a test file. */
export async function startHarness() {
  const pages = await startPageServer();
  const origin = `http://127.0.0.1:${pages.address().port}`;
  const browser = await chromium.launch({
    executablePath: process.env.KAVELO_CHROMIUM ?? '/usr/bin/chromium',
    // No name resolves but the loopback's: the maker's sites in tests are routes of the test itself.
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
      '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1, EXCLUDE localhost'],
  });
  const open = [];

  /** Page time when a page opens. */
  const PAGE_TIME = new Date('2026-09-05T10:00:00Z');

  /**
   * Opens the Installer. bridge: the fake bridge's script (engine_url_local answers the fake engine unless
   * the script says otherwise); routes: the fake engine's routes; hash: the address fragment; storage: what
   * the page's local storage holds when it loads; clock: true (page time runs on from PAGE_TIME), 'paused'
   * (it stands at PAGE_TIME until the test moves it) or false (real time); script: false keeps the page's
   * script from loading (what the page shows before it); prepare: called with the page before it loads (to route
   * its own requests).
   */
  async function openInstaller({ hash = '', bridge = {}, routes = {}, colorScheme = 'light', locale = 'nl-NL', clock = true, storage = null, script: pageScript = true, prepare = null } = {}) {
    const engine = await startFakeEngine({ allowedOrigin: origin, routes });
    const context = await browser.newContext({ viewport: { width: 1040, height: 720 }, colorScheme, locale });
    const page = await context.newPage();
    open.push({ context, engine });
    const script = {
      desktop: { surface: 'desktop-mac', os: 'mac', shortcut: 'Alt+Space', appVersion: '2.1.23' },
      ...bridge,
      answers: { engine_url_local: { ok: engine.url }, ...bridge.answers },
    };
    // Paused from the first load on: pausing a running clock later would race it, as the moment asked for
    // may have passed by the time the call arrives.
    if (clock === 'paused') await page.clock.pauseAt(PAGE_TIME);
    else if (clock) await page.clock.install({ time: PAGE_TIME });
    await page.addInitScript(installFakeBridge, script);
    if (storage) {
      await page.addInitScript((items) => {
        for (const [k, v] of Object.entries(items)) localStorage.setItem(k, v);
      }, storage);
    }
    if (!pageScript) await page.route(/\/setup\/assets\/[^/]+\.js$/, (route) => route.abort());
    if (prepare) await prepare(page);
    await page.goto(`${origin}/setup/index.html${hash}`);
    return {
      page,
      engine,
      calls: (command) => page.evaluate((c) => window.__fakeBridge.calls.filter((x) => !c || x.command === c), command),
      answer: (command, a) => page.evaluate(([c, x]) => window.__fakeBridge.answer(c, x), [command, a]),
      release: (command, a) => page.evaluate(([c, x]) => window.__fakeBridge.release(c, x), [command, a]),
      screen: () => page.locator('main').getAttribute('data-screen'),
      /** Lets page time pass one second at a time until the condition holds (at most limit seconds). */
      async runUntil(condition, limit = 300) {
        for (let s = 0; s < limit; s++) {
          if (await condition()) return;
          await page.clock.runFor(1000);
        }
        throw new Error(`condition not met within ${limit} page seconds`);
      },
      /** The font faces Chromium actually drew an element's text with. */
      async fontsOf(selector) {
        const cdp = await page.context().newCDPSession(page);
        await cdp.send('DOM.enable');
        await cdp.send('CSS.enable');
        const { root } = await cdp.send('DOM.getDocument');
        const { nodeId } = await cdp.send('DOM.querySelector', { nodeId: root.nodeId, selector });
        const { fonts } = await cdp.send('CSS.getPlatformFontsForNode', { nodeId });
        await cdp.detach();
        return fonts.map((f) => f.postScriptName);
      },
      async shot(name) {
        if (!artefacts) return;
        fs.mkdirSync(artefacts, { recursive: true });
        await page.screenshot({ path: path.join(artefacts, `${name}.png`) });
      },
    };
  }

  async function close() {
    for (const { context, engine } of open) {
      await context.close();
      await engine.close();
    }
    await browser.close();
    await new Promise((resolve) => pages.close(resolve));
  }
  return { openInstaller, close, origin };
}

/** Shell answers with which a first start runs through its loading at once. */
export const HEALTHY = {
  bridge: {
    answers: {
      host_info: { ok: { chip: 'Apple M2 Pro', ram_gb: 32, free_gb: 412.6, os: 'macOS 15.1', documents: '/Users/anna/Documents' } },
      ollama_status: { ok: { installed: true, running: true, managed: true, supported: true, version: '0.33.2' } },
      setup_state_read: { ok: null },
      setup_state_write: { ok: null },
    },
  },
  routes: {
    'GET /api/health': { json: { status: 'ok' } },
    'GET /api/setup/recommendations': { json: { fit: { verdict: 'fit', ram_gb: 32, disk_free_gb: 412, chip: 'Apple M2 Pro' }, models: [] } },
    'GET /api/models/installed': { json: { models: [] } },
    'GET /api/system/ollama-version': { json: { installed: '0.33.2' } },
    'GET /api/v1/models/fit': { json: { models: [] } },
  },
};

/** HEALTHY with some answers replaced. */
export function healthy({ answers = {}, routes = {}, ...rest } = {}) {
  return {
    ...rest,
    bridge: { ...HEALTHY.bridge, ...rest.bridge, answers: { ...HEALTHY.bridge.answers, ...answers } },
    routes: { ...HEALTHY.routes, ...routes },
  };
}

/** A "data:" event stream as the engine sends it. */
export const sse = (...events) => events.map((e) => `data: ${JSON.stringify(e)}\n\n`).join('');

/**
 * Engine answers with which an install run of the built-in recommended set goes straight through: both
 * models are on this computer already, the measurement and the warm-up answer at once.
 */
export const RUN_ROUTES = {
  'GET /api/models/installed': { json: { models: [{ id: 'qwen3:4b', size_bytes: 2.5e9, digest: 'sha256:0f1e2d3c4b5a69788796' }, { id: 'gemma3:4b', size_bytes: 3.34e9 }] } },
  'POST /api/benchmark/run': { chunks: [sse({ type: 'category_done', category: 'chat', model: 'qwen3:4b', score: 0.81, confidence: 4 }, { type: 'complete' })] },
  'POST /api/setup/warmup': { chunks: [sse({ type: 'load', load_ms: 900 }, { type: 'done' })] },
  'GET /api/memory/status': { json: { total_model_ram_gb: 3.2 } },
};
