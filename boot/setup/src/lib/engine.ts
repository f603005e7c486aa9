// The page's road to the engine: which address it talks to (cached for the page's life) and the request
// forms the screens use, each with its own time-out and result shape. None of these but engineFetch throws.
import { hasShellBridge, shellInvoke } from './bridge';

export type JsonResult = { ok: boolean; status: number; data: unknown; error?: string };
export type StreamResult =
  | { ok: true; ended: true }
  | { ok: false; error: string; status?: number; detail?: string }
  | Record<string, unknown>;

const FALLBACK_BASE = 'http://localhost:8765';
const JSON_TIMEOUT_MS = 30_000;

let cachedBase: string | null = null;
let engineUrlOnly = false;

const isText = (v: unknown): v is string => typeof v === 'string' && v !== '';

/** The engine base URL as the shell gives it; a fallback (never cached) when the shell gives none. */
export async function engineBase(): Promise<string> {
  if (cachedBase !== null) return cachedBase;
  let url: unknown;
  if (engineUrlOnly) {
    url = await shellInvoke('engine_url');
  } else {
    url = await shellInvoke('engine_url_local');
    if (!isText(url)) url = await shellInvoke('engine_url');
  }
  if (isText(url)) {
    cachedBase = url;
    return url;
  }
  return hasShellBridge() ? FALLBACK_BASE : '';
}

/** From now on the base is the address window main shows (after joining a team server). */
export function useEngineUrlOnly(): void {
  engineUrlOnly = true;
  cachedBase = null;
}

/** One request to the engine; the raw answer, no time-out of its own. */
export async function engineFetch(path: string, init: RequestInit = {}): Promise<Response> {
  return fetch((await engineBase()) + path, init);
}

function timeoutSignal(ms: number): AbortSignal | undefined {
  if (typeof AbortSignal !== 'undefined' && typeof AbortSignal.timeout === 'function') return AbortSignal.timeout(ms);
  if (typeof AbortController === 'undefined') return undefined;
  const c = new AbortController();
  setTimeout(() => c.abort(), ms);
  return c.signal;
}

/** The answer's JSON for a 2xx answer within 30 s (a caller's signal replaces the time-out), else null. */
export async function getJson<T = unknown>(path: string, init: RequestInit = {}): Promise<T | null> {
  try {
    const signal = timeoutSignal(JSON_TIMEOUT_MS);
    const res = await engineFetch(path, { ...(signal ? { signal } : {}), ...init });
    if (!res.ok) return null;
    return JSON.parse(await res.text()) as T;
  } catch {
    return null;
  }
}

function jsonHeaders(bearer?: string): Record<string, string> {
  const h: Record<string, string> = { 'Content-Type': 'application/json' };
  if (bearer) h.Authorization = `Bearer ${bearer}`;
  return h;
}

const message = (e: unknown) => (e instanceof Error ? e.message : String(e));

/** A JSON request to the given base (else the engine's); any answer gives ok/status/data, none gives error. */
export async function requestJson(
  method: string,
  path: string,
  body?: unknown,
  base?: string,
  bearer?: string,
): Promise<JsonResult> {
  let res: Response;
  try {
    const url = (base ?? (await engineBase())) + path;
    res = await fetch(url, {
      method,
      headers: jsonHeaders(bearer),
      ...(body === undefined ? {} : { body: JSON.stringify(body) }),
    });
  } catch (e) {
    return { ok: false, status: 0, data: null, error: message(e) };
  }
  let data: unknown = null;
  try {
    data = JSON.parse(await res.text());
  } catch {
    data = null;
  }
  return { ok: res.ok, status: res.status, data };
}

/**
 * A JSON POST whose answer is a stream of "data:" lines. Every event goes to onEvent, then to decide; a truthy
 * answer of decide ends the reading and is the result.
 */
export async function streamPost(
  path: string,
  body: unknown,
  onEvent?: (event: unknown) => void,
  signal?: AbortSignal,
  decide?: (event: unknown) => unknown,
  base?: string,
  bearer?: string,
): Promise<StreamResult> {
  let res: Response;
  try {
    const url = (base ?? (await engineBase())) + path;
    res = await fetch(url, { method: 'POST', headers: jsonHeaders(bearer), body: JSON.stringify(body), signal });
  } catch {
    return { ok: false, error: signal?.aborted ? 'paused' : 'offline' };
  }
  if (!res.ok || !res.body) {
    let detail = '';
    try {
      detail = (await res.text()).slice(0, 300);
    } catch {
      detail = '';
    }
    return { ok: false, error: `http_${res.status}`, status: res.status, detail };
  }
  const reader = res.body.getReader();
  const decoder = new TextDecoder();
  let buffer = '';
  try {
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      buffer += decoder.decode(value, { stream: true });
      const lines = buffer.split('\n');
      buffer = lines.pop() ?? '';
      for (const raw of lines) {
        const line = raw.trim();
        if (!line.startsWith('data:')) continue;
        let event: unknown;
        try {
          event = JSON.parse(line.slice(5).trim());
        } catch {
          continue;
        }
        onEvent?.(event);
        const verdict = decide?.(event);
        if (verdict) {
          reader.cancel().catch(() => {});
          return verdict as StreamResult;
        }
      }
    }
  } catch {
    return { ok: false, error: signal?.aborted ? 'paused' : 'stream_interrupted' };
  }
  return { ok: true, ended: true };
}
