import { useEffect, useRef, useState } from 'react';
import { tt, ttf } from '../i18n';
import { useFlow } from '../flow/InstallerFlow';
import {
  canJoinByCode, certificatePairs, codeDigits, discoveredServers, hasTarget, joinServer, roleText,
  type DiscoveredServer, type JoinKind, type JoinedServer,
} from '../flow/server';
import { sleep } from '../flow/time';
import { getJson, useEngineUrlOnly } from '../lib/engine';
import { Footer } from '../frame/Footer';
import { Field, Rows, Running } from './RouteParts';

const HEALTH_TRIES = 60;

type Phase = 'form' | 'checking' | 'waiting' | 'connected';

/** Looks for a Kavelo Server through this computer's engine, once the engine answers (or gave up). */
async function discover(shown: () => boolean): Promise<DiscoveredServer[] | null> {
  for (let i = 0; i < HEALTH_TRIES; i++) {
    if (!shown()) break;
    if ((await getJson('/api/health')) !== null) break;
    await sleep(1000);
  }
  const answer = await getJson<Parameters<typeof discoveredServers>[0]>('/api/network/discover');
  return shown() ? discoveredServers(answer) : null;
}

/** A radar-like figure: it sweeps while the search runs and settles when a server was found. */
function SearchFigure({ state }: { state: 'searching' | 'found' | 'none' }) {
  return (
    <div className={`search-figure ${state}`} aria-hidden="true">
      <span className="ring r1" />
      <span className="ring r2" />
      <span className="ring r3" />
      <span className="dot" />
    </div>
  );
}

export function Server() {
  const f = useFlow();
  const [found, setFound] = useState<DiscoveredServer | null>(null);
  const [finished, setFinished] = useState(false);
  const [address, setAddress] = useState('');
  const [code, setCode] = useState('');
  const [phase, setPhase] = useState<Phase>('form');
  const [message, setMessage] = useState<string | null>(null);
  const [joined, setJoined] = useState<JoinedServer | null>(null);
  const shown = useRef(true);

  useEffect(() => {
    shown.current = true;
    void discover(() => shown.current).then((list) => {
      if (!list) return;
      setFound(list[0] ?? null);
      setFinished(true);
    });
    return () => {
      shown.current = false;
    };
  }, []);

  // Leaving the screen does not stop a join: its outcome still reaches the flow and the engine client.
  const connect = async (kind: JoinKind) => {
    setMessage(null);
    setPhase(kind === 'code' ? 'checking' : 'waiting');
    try {
      const server = await joinServer({ kind, found, address, code });
      useEngineUrlOnly();
      f.setServer({ name: server.name, role: server.role });
      setJoined(server);
      setPhase('connected');
    } catch (e) {
      setMessage((e as Error).message);
      setPhase('form');
    }
  };

  if (phase === 'checking' || phase === 'waiting') {
    const checking = phase === 'checking';
    return (
      <section className="screen" data-phase={phase}>
        <div className="screen-body">
          <h1>{tt(found ? 'Kavelo Server gevonden' : 'Geen Kavelo Server gevonden')}</h1>
          <Running
            text={tt(checking ? 'Certificaat wordt gecontroleerd' : 'Wacht op je aanmelding bij Tamrel')}
            note={tt(
              checking
                ? 'Deze computer onthoudt het certificaat van de server, en praat alleen met precies die server.'
                : 'Meld je aan in het browservenster dat net openging. Dit venster gaat dan vanzelf verder.',
            )}
          />
        </div>
        <Footer onBack={checking ? undefined : () => setPhase('form')} />
      </section>
    );
  }

  if (phase === 'connected' && joined) {
    return (
      <section className="screen" data-phase={phase}>
        <div className="screen-body">
          <h1>{ttf('Verbonden met {name}', { name: joined.name })}</h1>
          <p className="lead">
            {tt('Je vragen worden voortaan op de server van je bedrijf beantwoord. Op deze computer komen geen modellen te staan.')}
          </p>
          <Rows
            testId="server-rows"
            rows={[
              { label: tt('Server'), value: joined.name },
              { label: tt('Certificaat'), value: certificatePairs(joined.fp), mono: true },
              { label: tt('Team'), value: roleText(joined.role) },
            ]}
          />
        </div>
        <Footer onNext={() => f.go('worker')} nextLabel={tt('Verder')} />
      </section>
    );
  }

  const state = !finished ? 'searching' : found ? 'found' : 'none';
  const heading = { searching: 'We zoeken je Kavelo Server', found: 'Kavelo Server gevonden', none: 'Geen Kavelo Server gevonden' }[state];
  const lead = {
    searching: 'We kijken alleen in je eigen netwerk. Dit duurt een paar seconden.',
    found: 'Vul de code van 6 cijfers in die je beheerder je gaf. Je vindt hem ook in het netwerkbord, onder Koppelen.',
    none: 'In je eigen netwerk antwoordde geen Kavelo Server. Vul het adres in dat je beheerder je gaf, en de code.',
  }[state];
  return (
    <section className="screen" data-phase="form" data-search={state}>
      <div className="screen-body">
        <h1>{tt(heading)}</h1>
        <p className="lead">{tt(lead)}</p>
        <div className="search">
          <SearchFigure state={state} />
          {found && (
            <div className="found-box" data-testid="found-server">
              <span className="found-name">{found.name}</span>
              <span className="found-host mono">{found.host}</span>
            </div>
          )}
        </div>
        {finished && (
          <div className="fields">
            {!found && (
              <Field label={tt('Adres van de server')} name="address" mono placeholder="https://192.168.1.40:7337" value={address} onText={setAddress} />
            )}
            <Field
              label={tt('Code van je beheerder')}
              name="code"
              mono
              className="code"
              inputMode="numeric"
              maxLength={6}
              placeholder="000000"
              autoComplete="one-time-code"
              autoFocus
              value={code}
              onText={(t) => setCode(codeDigits(t))}
            />
            <p className="or-line">
              {tt('Of')}{' '}
              <button type="button" className="link" disabled={!hasTarget(found, address)} onClick={() => void connect('signin')}>
                {tt('meld je aan met je Tamrel-account')}
              </button>
            </p>
            {message && (
              <p className="note error" role="alert">
                {message}
              </p>
            )}
          </div>
        )}
      </div>
      <Footer
        onBack={() => f.go('menu')}
        onNext={() => void connect('code')}
        nextLabel={tt('Verbinden')}
        nextDisabled={!finished || !canJoinByCode(code, found, address)}
      />
    </section>
  );
}
