// The first assistant Worker and the first question: finding or creating the assistant on the engine (or in
// the Kavelo cloud), saving its name and permissions, asking one question as a stream with a fallback to the
// smallest model, and the account of how the answer was made.
import { formatOneDecimal, tt, ttf } from '../i18n';
import { requestJson, streamPost } from '../lib/engine';

export type Agent = { id: string; name: string; kavelo?: boolean; [k: string]: unknown };
/** Where the assistant's calls go: the engine base unless a base is given, with the cloud account's token. */
export type Target = { base?: string; bearer?: string };

export const DEFAULT_ASSISTANT_NAME = 'Wimke';
// Names under which the product's assistant may already exist on an engine.
const KNOWN_NAMES = ['wimke', 'nilo', 'assistent'];

const isObject = (v: unknown): v is Record<string, unknown> => !!v && typeof v === 'object' && !Array.isArray(v);
const isAgent = (v: unknown): v is Agent => isObject(v) && (typeof v.id === 'string' || typeof v.id === 'number');
const asAgent = (v: Record<string, unknown>, name?: string): Agent =>
  ({ ...v, id: String(v.id), name: typeof v.name === 'string' ? v.name : (name ?? '') }) as Agent;

/** The assistant the engine offers, else an agent that is it by flag or name, else a newly created one. */
export async function findOrCreateAssistant(
  name: string = DEFAULT_ASSISTANT_NAME,
  target: Target = {},
): Promise<{ agent: Agent | null; error?: string }> {
  const { base, bearer } = target;
  const offered = await requestJson('GET', '/api/v1/workers/assistant', undefined, base, bearer);
  if (offered.ok && isObject(offered.data) && isAgent(offered.data.agent)) return { agent: asAgent(offered.data.agent) };
  // An engine without this call answers 404 or 405 (or nothing); any other failure is the engine's own.
  if (!offered.ok && offered.status !== 0 && offered.status !== 404 && offered.status !== 405)
    return { agent: null, error: `http_${offered.status}` };

  const listed = await requestJson('GET', '/api/agents', undefined, base, bearer);
  const data = listed.ok ? listed.data : null;
  const agents: unknown[] = Array.isArray(data) ? data : isObject(data) && Array.isArray(data.agents) ? data.agents : [];
  const wanted = name.toLowerCase();
  const known = agents.find((a) => {
    if (!isAgent(a)) return false;
    const n = typeof a.name === 'string' ? a.name.trim().toLowerCase() : '';
    return a.kavelo === true || KNOWN_NAMES.includes(n) || n === wanted;
  });
  if (known && isAgent(known)) return { agent: asAgent(known) };

  const created = await requestJson(
    'POST',
    '/api/agents',
    {
      name,
      role: 'general',
      persona: {
        description: 'Beantwoordt vragen van iedereen en verdeelt grote opdrachten over de rest van het team.',
        tone: 'friendly',
        language: 'nl',
      },
    },
    base,
    bearer,
  );
  if (created.ok && isAgent(created.data)) return { agent: asAgent(created.data, name) };
  return { agent: null, error: created.error ?? `http_${created.status}` };
}

export type Permissions = { read: boolean; docs: boolean; mail: boolean; auto: boolean };
export const INITIAL_PERMISSIONS: Permissions = { read: true, docs: true, mail: false, auto: false };

export function workerPermissions(p: Permissions, documents: string | null) {
  return { connectors: {}, fs_roots: p.docs && documents ? [documents] : [], web_search: false };
}

/** What this computer lets the engine reach; null when nothing is switched on. */
export function localAccessBody(p: Permissions, documents: string | null): Record<string, unknown> | null {
  const body: Record<string, unknown> = {};
  if (p.docs && documents) body.files = { mode: 'folders', folders: [{ path: documents, on: true }] };
  if (p.mail) body.sources = { mail: { on: true } };
  return Object.keys(body).length > 0 ? body : null;
}

/**
 * Saves the worker screen: a rename when the trimmed name is new, always the permissions, and on the local
 * route what this computer lets the engine read. Fails (ok false) when the rename fails or the permissions
 * call fails with anything but 404 (an engine without per-worker permissions).
 */
export async function saveWorker(args: {
  assistant: Agent;
  name: string;
  permissions: Permissions;
  route: string;
  documents: string | null;
  target?: Target;
}): Promise<{ ok: boolean; renamed: string | null }> {
  const { assistant, permissions, route, documents } = args;
  const { base, bearer } = args.target ?? {};
  const id = encodeURIComponent(assistant.id);
  const trimmed = args.name.trim();
  const newName = trimmed !== '' && trimmed !== assistant.name ? trimmed : null;
  let renamed: string | null = null;
  let ok = true;
  if (newName !== null) {
    const r = await requestJson('PATCH', `/api/agents/${id}`, { name: newName }, base, bearer);
    if (r.ok) renamed = newName;
    else ok = false;
  }
  const w = await requestJson('PATCH', `/api/v1/agents/${id}/worker`, { permissions: workerPermissions(permissions, documents) }, base, bearer);
  if (!w.ok && w.status !== 404) ok = false;
  if (route === 'local') {
    const body = localAccessBody(permissions, documents);
    if (body) await requestJson('PUT', '/api/local-access', body, base, bearer);
  }
  return { ok, renamed };
}

/** The answer without its first think block (an unfinished one drops the rest), leading blanks dropped. */
export function stripThink(text: string): string {
  const start = text.indexOf('<think>');
  if (start < 0) return text;
  const end = text.indexOf('</think>', start);
  const rest = end < 0 ? text.slice(0, start) : text.slice(0, start) + text.slice(end + '</think>'.length);
  return rest.trimStart();
}

export type Proof = {
  model?: string;
  line?: string;
  egress?: unknown[];
  sources?: { label?: string; name?: string; type?: string }[];
  trace?: { ms?: number };
  [k: string]: unknown;
};
export type Attempt = { text: string; proof: Proof; model: string | null; reason: string | null };
export const EMPTY_ATTEMPT: Attempt = { text: '', proof: {}, model: null, reason: null };

const text = (v: unknown): string | null => (typeof v === 'string' && v !== '' ? v : null);

/** One chat event applied to the attempt so far; a forced model wins over the one the engine routed to. */
export function applyChatEvent(a: Attempt, event: unknown, forced: string | null): Attempt {
  if (!isObject(event)) return a;
  const proof = isObject(event.proof) ? { ...a.proof, ...(event.proof as Proof) } : a.proof;
  switch (event.type) {
    case 'meta': {
      const r = isObject(event.routing) ? event.routing : {};
      if (a.model !== null) return { ...a, proof };
      return { ...a, proof, model: text(r.model) ?? text(r.model_id), reason: text(r.reasoning) ?? a.reason };
    }
    case 'routing':
      return { ...a, model: forced ?? text(event.model) ?? a.model, reason: text(event.reasoning) ?? a.reason };
    case 'proof':
      return { ...a, proof };
    case 'chunk':
      return { ...a, text: a.text + (typeof event.content === 'string' ? event.content : '') };
    case 'answer':
      return { ...a, text: typeof event.content === 'string' ? event.content : a.text };
    default:
      return a;
  }
}

export type AttemptResult = Attempt & { timedOut: boolean; ms: number };

// Within this time a first answer text must arrive, else the model is taken to be still loading.
export const FIRST_TEXT_MS = 20_000;

/**
 * Asks the question once. Off the cloud route, an attempt that has no answer text after 20 s is cancelled
 * and marked timed out. onUpdate sees the attempt after every event. The caller's signal cancels it too.
 */
export async function askOnce(args: {
  prompt: string;
  route: string;
  modelId: string | null;
  personaId: string | null;
  bearer?: string;
  signal: AbortSignal;
  onUpdate: (a: Attempt) => void;
}): Promise<AttemptResult> {
  const { route, modelId, signal } = args;
  const cancel = new AbortController();
  const stop = () => cancel.abort();
  signal.addEventListener('abort', stop);
  const started = Date.now();
  let a = EMPTY_ATTEMPT;
  let timedOut = false;
  const timer =
    route === 'cloud'
      ? null
      : setTimeout(() => {
          if (a.text !== '') return;
          timedOut = true;
          cancel.abort();
        }, FIRST_TEXT_MS);
  const body: Record<string, unknown> = { prompt: args.prompt };
  if (modelId) body.model_id = modelId;
  if (args.personaId && route !== 'cloud') body.persona_id = args.personaId;
  body.stream = true;
  const onEvent = (e: unknown) => {
    a = applyChatEvent(a, e, modelId);
    args.onUpdate(a);
  };
  // An error event ends the answer; what arrived before it stays.
  const decide = (e: unknown) => (isObject(e) && e.type === 'error' ? { ok: false, error: 'chat_error' } : null);
  try {
    if (route === 'cloud') await streamPost('/api/chat/hosted-relay', body, onEvent, cancel.signal, decide, undefined, args.bearer);
    else await streamPost('/api/chat', body, onEvent, cancel.signal, decide);
  } finally {
    if (timer) clearTimeout(timer);
    signal.removeEventListener('abort', stop);
  }
  return { ...a, model: text(a.proof.model) ?? a.model, timedOut, ms: Date.now() - started };
}

const WHERE: Record<string, string> = {
  local: 'op deze computer',
  server: 'op je Kavelo Server',
  cloud: 'in de Kavelo-cloud, Eindhoven',
};

/** The closed proof box under an answer: its one-line label and its rows. */
export function proofView(r: AttemptResult & { fallback: boolean }, route: string): { label: string; rows: [string, string][] } {
  const p = r.proof;
  let label = text(p.line);
  if (label === null) {
    label = ttf('Beantwoord {where}.', { where: tt(WHERE[route] ?? WHERE.local) });
    const egress = Array.isArray(p.egress) && p.egress.length > 0;
    if (route !== 'cloud' && !egress) label += ` ${tt('Er ging niets naar buiten.')}`;
  }
  const rows: [string, string][] = [];
  if (r.model) rows.push([tt('Model'), r.model]);
  const why = r.fallback ? tt('Het eerste model laadde niet binnen 20 seconden, dus antwoordde het kleinste') : r.reason;
  if (why) rows.push([tt('Waarom'), why]);
  const read = (Array.isArray(p.sources) ? p.sources : [])
    .map((s) => (isObject(s) ? (text(s.label) ?? text(s.name) ?? text(s.type)) : null))
    .filter((s): s is string => s !== null);
  if (read.length > 0) rows.push([tt('Gelezen'), read.join(', ')]);
  const ms = isObject(p.trace) && typeof p.trace.ms === 'number' ? p.trace.ms : r.ms;
  rows.push([tt('Tijd'), `${formatOneDecimal(ms / 1000)} s`]);
  return { label, rows };
}
