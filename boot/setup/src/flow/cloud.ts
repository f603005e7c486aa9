// The cloud route's rules: whether the maker's service answers, the browser sign-in with PKCE (the pair kept
// in the page's storage and reused for ten minutes), the callback through the app's own URL scheme, the code
// exchange, and who the token belongs to as this computer's engine tells it.
import { openExternal } from '../lib/bridge';
import { engineFetch } from '../lib/engine';
import { ACCOUNT_SITE_ORIGIN, KAVELO_CLOUD } from '../lib/hosts';
import { challengeOf, newState, newVerifier } from './pkce';

export const PKCE_KEY = 'kavelo_pkce';
export const BEARER_KEY = 'kavelo_bearer_token';
export const CALLBACK = 'kavelo://auth';
const PAIR_REUSE_MS = 600_000;
const REACH_TIMEOUT_MS = 6000;

export type CloudIdentity = { displayName: string; email: string; plan: string; org: string };
type PkceRecord = { verifier?: unknown; state?: unknown; at?: unknown };

function storage(): Storage | null {
  try {
    return (globalThis as { localStorage?: Storage }).localStorage ?? null;
  } catch {
    return null;
  }
}

function readPkce(): PkceRecord | null {
  try {
    const v = JSON.parse(storage()?.getItem(PKCE_KEY) ?? 'null');
    return v && typeof v === 'object' ? (v as PkceRecord) : null;
  } catch {
    return null;
  }
}

/** The token the exchange gave, for the route's later screens. */
export function bearerToken(): string | null {
  try {
    return storage()?.getItem(BEARER_KEY) ?? null;
  } catch {
    return null;
  }
}

/** Drops the token from the page's storage: once setup ends, only the shell holds it. */
export function forgetBearerToken(): void {
  try {
    storage()?.removeItem(BEARER_KEY);
  } catch {
    /* nothing stored, nothing to drop */
  }
}

/** Whether the maker's service gives any answer within 6 s; its status does not matter. */
export async function cloudReachable(): Promise<boolean> {
  const abort = new AbortController();
  const timer = setTimeout(() => abort.abort(), REACH_TIMEOUT_MS);
  try {
    await fetch(`${KAVELO_CLOUD}/api/health`, { signal: abort.signal });
    return true;
  } catch {
    return false;
  } finally {
    clearTimeout(timer);
  }
}

/** The e-mail field's shape that Next accepts; an empty field is accepted too (no hint is sent). */
export const emailAcceptable = (typed: string): boolean => typed === '' || /^[\s\S]+@[\s\S]+\.[\s\S]+$/.test(typed);

/** The sign-in hint: only an address without blanks around exactly one "@". */
const loginHint = (email: string): string | null => (/^[^\s@]+@[^\s@]+$/.test(email.trim()) ? email.trim() : null);

/** The account website's sign-in page, asked to hand the code back to the app. */
export function signInAddress(state: string, challenge: string, email: string): string {
  const query: [string, string][] = [
    ['redirect', CALLBACK],
    ['state', state],
    ['code_challenge', challenge],
    ['code_challenge_method', 'S256'],
  ];
  const hint = loginHint(email);
  if (hint !== null) query.push(['login_hint', hint]);
  return `${ACCOUNT_SITE_ORIGIN}/login/?${query.map(([k, v]) => `${k}=${encodeURIComponent(v)}`).join('&')}`;
}

/**
 * Opens the sign-in page. A stored pair younger than ten minutes is used again (and not rewritten), so a page
 * opened again carries the same state and either browser tab can complete the sign-in.
 */
export async function startCloudSignIn(email: string): Promise<void> {
  const now = Date.now();
  const stored = readPkce();
  let verifier: string;
  let state: string;
  const at = typeof stored?.at === 'number' ? stored.at : 0;
  if (typeof stored?.verifier === 'string' && typeof stored.state === 'string' && stored.verifier && stored.state && now - at < PAIR_REUSE_MS) {
    ({ verifier, state } = stored as { verifier: string; state: string });
  } else {
    verifier = newVerifier();
    state = newState();
    storage()?.setItem(PKCE_KEY, JSON.stringify({ verifier, state, at: now }));
  }
  await openExternal(signInAddress(state, await challengeOf(verifier), email));
}

/** The URL a deep-link delivery carries: the text itself, or the first of a list. */
export function deliveredUrl(value: unknown): string | null {
  const v = Array.isArray(value) ? value[0] : value;
  return typeof v === 'string' && v !== '' ? v : null;
}

/**
 * Completes a sign-in from the callback URL: checks its state against the stored pair, spends the pair and
 * exchanges the code for a token, which it keeps under "kavelo_bearer_token". A state that does not match
 * leaves the pair for the sign-in it belongs to.
 */
export async function finishCloudSignIn(url: string): Promise<boolean> {
  let query: URLSearchParams;
  try {
    query = new URL(url).searchParams;
  } catch {
    return false;
  }
  const code = query.get('code');
  if (!code) return false;
  const record = readPkce();
  if (!record || typeof record.state !== 'string' || record.state !== query.get('state')) return false;
  storage()?.removeItem(PKCE_KEY);
  try {
    const res = await fetch(`${ACCOUNT_SITE_ORIGIN}/app-auth.php?a=exchange`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ code, code_verifier: record.verifier }),
    });
    if (!res.ok) return false;
    const token = ((await res.json()) as { token?: unknown } | null)?.token;
    if (typeof token !== 'string' || token === '') return false;
    storage()?.setItem(BEARER_KEY, token);
    return true;
  } catch {
    return false;
  }
}

const text = (v: unknown): string => (typeof v === 'string' ? v : '');

/** The identity of the engine's answer, whether bare or wrapped in `user` or `data`; null when there is none. */
export function identityOf(answer: unknown): CloudIdentity | null {
  const a = answer as { user?: unknown; data?: unknown } | null;
  const o = (a?.user ?? a?.data ?? a) as Record<string, unknown> | null;
  if (!o || typeof o !== 'object' || Array.isArray(o)) return null;
  const email = text(o.email);
  const tenant = o.tenant as { name?: unknown } | null | undefined;
  return {
    displayName: text(o.display_name) || text(o.name) || email.split('@')[0] || 'Tamrel',
    email,
    plan: text(o.plan),
    org: text(o.tenant_name) || text(tenant?.name) || text(o.organization) || text(o.company),
  };
}

/** Who the token belongs to, as the engine's account proxy answers; null on any failure. */
export async function cloudIdentity(token: string): Promise<CloudIdentity | null> {
  try {
    const res = await engineFetch('/api/auth/tamrel/proxy/me', { headers: { Authorization: `Bearer ${token}` } });
    if (!res.ok) return null;
    return identityOf(await res.json());
  } catch {
    return null;
  }
}

/** A plan as shown: its first character in upper case. */
export const planName = (plan: string): string => plan.charAt(0).toUpperCase() + plan.slice(1);

/** The "Omgeving" row: organisation and plan, the ones there are, joined by " · "; empty when neither is. */
export const environmentOf = (id: { org?: string; plan?: string }): string =>
  [id.org ?? '', id.plan ? planName(id.plan) : ''].filter(Boolean).join(' · ');
