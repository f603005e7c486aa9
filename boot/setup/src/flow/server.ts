// The server route's rules: servers the engine found in the local network, fingerprints compared by their
// hexadecimal digits, the form's fields, and the join itself (probe, compare with the announced certificate,
// join by code or by signing in). The shell pins the certificate and keeps the member key.
import { shellInvokeStrict } from '../lib/bridge';
import { tt } from '../i18n';
import { errorText } from './logic';

export type DiscoveredServer = { name: string; host: string; url: string; fp: string | null };
export type JoinedServer = { name: string; role: string; fp: string };
export type JoinKind = 'code' | 'signin';

type Announced = { name?: unknown; host?: unknown; hub?: { port?: unknown; cert_fp?: unknown } | null };
type DiscoverAnswer = { nodes?: unknown; local_installs?: unknown } | null;

const filled = (v: unknown): v is string | number => (typeof v === 'string' && v !== '') || typeof v === 'number';

/** The announced servers with an address and a port: the network's nodes first, then this computer's installs. */
export function discoveredServers(answer: DiscoverAnswer): DiscoveredServer[] {
  const list = (v: unknown): Announced[] => (Array.isArray(v) ? v : []);
  const out: DiscoveredServer[] = [];
  for (const e of [...list(answer?.nodes), ...list(answer?.local_installs)]) {
    if (!e || typeof e !== 'object' || !filled(e.host) || !e.hub || !filled(e.hub.port)) continue;
    const host = String(e.host);
    const shown = host.includes(':') ? `[${host}]` : host;
    out.push({
      name: filled(e.name) ? String(e.name) : host,
      host,
      url: `https://${shown}:${e.hub.port}`,
      fp: filled(e.hub.cert_fp) ? String(e.hub.cert_fp) : null,
    });
  }
  return out;
}

/** A fingerprint's hexadecimal digits in lower case: case, colons and blanks do not count. */
export const fingerprintDigits = (fp: string): string => fp.toLowerCase().replace(/[^0-9a-f]/g, '');

/** The certificate row: the first sixteen digits as eight pairs joined by ":". */
export const certificatePairs = (fp: string): string => (fingerprintDigits(fp).slice(0, 16).match(/../g) ?? []).join(':');

/** What the code field keeps of what was typed: its digits, at most six. */
export const codeDigits = (typed: string): string => typed.replace(/\D/g, '').slice(0, 6);

const hasText = (s: string) => s.trim() !== '';

/** Whether there is a server to talk to: one was found, or an address was typed. */
export const hasTarget = (found: DiscoveredServer | null, address: string): boolean => found !== null || hasText(address);

/** "Verbinden" needs a six-digit code and a server. */
export const canJoinByCode = (code: string, found: DiscoveredServer | null, address: string): boolean =>
  /^\d{6}$/.test(code) && hasTarget(found, address);

type HubAnswer = { url?: string; fp?: string; name?: string; role?: string; cert_fp?: string };

/**
 * Probes the server, makes sure it shows the certificate it announced in the network, and joins it. Fails with
 * the text to show: the shell's own text as it wrote it, or the fingerprint text.
 */
export async function joinServer(args: {
  kind: JoinKind;
  found: DiscoveredServer | null;
  address: string;
  code: string;
}): Promise<JoinedServer> {
  const { kind, found } = args;
  try {
    const probe = await shellInvokeStrict<HubAnswer>('hub_probe', { url: found ? found.url : args.address.trim() });
    const url = probe?.url ?? '';
    const fp = probe?.fp ?? '';
    // A server that shows another certificate than the one announced for it is not the server that was found.
    if (found?.fp && fingerprintDigits(found.fp) !== fingerprintDigits(fp)) {
      throw new Error(tt('Het certificaat van deze server is niet het certificaat dat hij in het netwerk aankondigt.'));
    }
    const joined =
      kind === 'signin'
        ? await shellInvokeStrict<HubAnswer>('hub_join_tamrel', { url, fp })
        : await shellInvokeStrict<HubAnswer>('hub_join', { url, code: args.code, fp, kind: 'invite' });
    return {
      name: joined?.name || found?.name || url,
      role: joined?.role ?? '',
      fp: joined?.cert_fp || fp,
    };
  } catch (e) {
    throw new Error(errorText(e));
  }
}

/** The person's role on the server, in words. */
export const roleText = (role: string): string => tt(role === 'admin' ? 'Je bent beheerder' : 'Je bent lid');
