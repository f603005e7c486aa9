import { useEffect, useRef, useState } from 'react';
import { tt, ttf } from '../i18n';
import { useFlow } from '../flow/InstallerFlow';
import {
  bearerToken, cloudIdentity, cloudReachable, deliveredUrl, emailAcceptable, environmentOf, finishCloudSignIn,
  planName, startCloudSignIn, CALLBACK, type CloudIdentity,
} from '../flow/cloud';
import { shellInvoke, shellListen } from '../lib/bridge';
import { ACCOUNT_SITE_ORIGIN } from '../lib/hosts';
import { Footer } from '../frame/Footer';
import { Field, Rows, Running } from './RouteParts';

type Phase = 'form' | 'waiting' | 'signed-in';
type Shown = Partial<CloudIdentity> & { email: string };

const accountHost = new URL(ACCOUNT_SITE_ORIGIN).hostname;

const Shield = () => (
  <svg width="18" height="18" viewBox="0 0 16 16" fill="none" stroke="currentColor" strokeWidth="1.5" aria-hidden="true">
    <path d="M8 1.8l5 2v4c0 3-2.2 5.4-5 6.4-2.8-1-5-3.4-5-6.4v-4z" />
  </svg>
);
const Globe = () => (
  <svg width="40" height="40" viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth="1.4" aria-hidden="true">
    <circle cx="12" cy="12" r="9" />
    <path d="M3 12h18M12 3c2.5 2.6 3.8 5.6 3.8 9s-1.3 6.4-3.8 9c-2.5-2.6-3.8-5.6-3.8-9S9.5 5.6 12 3z" />
  </svg>
);

function SignedInLead({ who }: { who: Shown }) {
  const plan = who.plan ? planName(who.plan) : '';
  if (who.org) {
    return (
      <p className="lead">
        {tt('Je werkt in de omgeving')} <b>{who.org}</b>
        {plan && `, ${ttf('met het {plan}-pakket.', { plan })}`}
      </p>
    );
  }
  return <p className="lead">{plan ? ttf('Je werkt met het {plan}-pakket.', { plan }) : tt('Je bent aangemeld.')}</p>;
}

export function Cloud() {
  const f = useFlow();
  const [phase, setPhase] = useState<Phase>('form');
  const [email, setEmail] = useState('');
  const [unreachable, setUnreachable] = useState(false);
  const [who, setWho] = useState<Shown | null>(null);
  const typed = useRef(email);
  typed.current = email;

  // One delivered URL, handled whole on its own; a second delivery of a spent pair fails its state check.
  const handleCallback = async (url: string | null) => {
    if (!url || !url.startsWith(CALLBACK)) return;
    if (!(await finishCloudSignIn(url))) {
      setPhase('form');
      return;
    }
    const token = bearerToken() ?? '';
    const identity = await cloudIdentity(token);
    void shellInvoke('stash_cloud_credentials', { credentials: { token, identity } });
    setWho(identity ?? { email: typed.current.trim() });
    f.setCloud({ token, identity });
    setPhase('signed-in');
  };
  const handle = useRef(handleCallback);
  handle.current = handleCallback;

  useEffect(() => {
    if (phase !== 'waiting') return;
    const unlisten = shellListen('deep-link://new-url', (e) => {
      const payload = (e as { payload?: unknown }).payload;
      void handle.current(deliveredUrl(payload ?? e));
    });
    void shellInvoke('plugin:deep-link|get_current').then((v) => handle.current(deliveredUrl(v)));
    return unlisten;
  }, [phase]);

  const start = async () => {
    if (!(await cloudReachable())) return setUnreachable(true);
    try {
      await startCloudSignIn(email.trim());
      setPhase('waiting');
    } catch {
      setUnreachable(true);
    }
  };

  const reopen = async () => {
    try {
      await startCloudSignIn(email.trim());
      f.toast(tt('Inlogpagina opnieuw geopend'));
    } catch {
      setUnreachable(true);
    }
  };

  if (unreachable) {
    return (
      <section className="screen" data-phase="unreachable">
        <div className="screen-body">
          <div className="big-icon">
            <Globe />
          </div>
          <h1>{tt('De Kavelo-cloud is niet bereikbaar')}</h1>
          <p className="lead">
            {tt(
              'Je hebt geen internetverbinding, of de cloud reageert niet. Lokaal installeren werkt wel zonder account en zonder internet, als de modellen eenmaal binnen zijn.',
            )}
          </p>
        </div>
        <Footer onBack={() => setUnreachable(false)} onNext={() => f.go('engine', 'local')} nextLabel={tt('Toch lokaal installeren')} />
      </section>
    );
  }

  if (phase === 'signed-in' && who) {
    const env = environmentOf(who);
    return (
      <section className="screen" data-phase={phase}>
        <div className="screen-body">
          <h1>{tt('Je bent aangemeld')}</h1>
          <SignedInLead who={who} />
          <Rows
            testId="cloud-rows"
            rows={[
              { label: tt('Account'), value: who.email || email.trim() },
              ...(env ? [{ label: tt('Omgeving'), value: env }] : []),
              { label: tt('Waar je vragen heen gaan'), value: tt('Kavelo-cloud, Eindhoven') },
              { label: tt('Op deze computer'), value: tt('Niets') },
            ]}
          />
        </div>
        <Footer onNext={() => f.go('worker')} nextLabel={tt('Verder')} />
      </section>
    );
  }

  if (phase === 'waiting') {
    const address = email.trim();
    return (
      <section className="screen" data-phase={phase}>
        <div className="screen-body">
          <h1>{tt('Aanmelden bij de Kavelo-cloud')}</h1>
          <p className="lead">
            {tt('Meld je aan in het browservenster dat net openging. Dit venster gaat dan vanzelf verder.')}
            {address && (
              <>
                {' '}
                <b>{address}</b>
              </>
            )}
          </p>
          <Running text={tt('Wacht op je aanmelding')} />
          <button type="button" className="link" onClick={() => void reopen()}>
            {tt('Opnieuw openen')}
          </button>
        </div>
      </section>
    );
  }

  return (
    <section className="screen" data-phase="form">
      <div className="screen-body">
        <h1>{tt('Aanmelden bij de Kavelo-cloud')}</h1>
        <p className="lead">
          {tt('Je meldt je aan in je browser, op ')}
          {accountHost}
          {tt('. Er komt niets op deze computer te staan.')}
        </p>
        <div className="fields">
          <Field label={tt('E-mailadres')} type="email" name="email" autoComplete="email" value={email} onText={setEmail} />
        </div>
        <p className="note shield">
          <Shield />
          <span>
            {tt(
              'Je vragen worden in Eindhoven beantwoord. Bij sommige modellen gaat een vraag naar een externe aanbieder (Mistral, Groq of Cerebras). In het netwerkbord zie je wat er naar buiten gaat.',
            )}
          </span>
        </p>
      </div>
      <Footer
        onBack={() => f.go('menu')}
        onNext={() => void start()}
        nextLabel={tt('Aanmelden in de browser')}
        nextDisabled={!emailAcceptable(email)}
      />
    </section>
  );
}
