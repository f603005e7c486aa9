import { tt, ttf } from '../i18n';
import { useFlow } from '../flow/InstallerFlow';
import { placeOf } from '../flow/catalogue';
import { Footer } from '../frame/Footer';
import { StatusMark } from './parts';
import '../styles/choice.css';

const VERSION_CALL = 'GET http://127.0.0.1:11434/api/version';

/** The compute engine: Ollama found on this Mac, or the archive Kavelo installs into its own folder. */
export function EngineScreen() {
  const f = useFlow();
  const status = f.ollama;
  const installed = status?.installed === true;
  const present = installed && !f.engineNewer;
  const unsupported = status?.supported === false && !installed;
  const version = f.ollamaVersion ?? status?.version ?? null;
  const place = placeOf(status?.path);
  const art = f.engineArt;

  let line: string;
  if (present) {
    const parts = [version ?? '', place ? `${tt('gevonden in')} ${place}` : ''].filter(Boolean).join(' ');
    const count = ttf(f.installedCount === 1 ? '{n} model aanwezig' : '{n} modellen aanwezig', { n: f.installedCount });
    line = parts ? `${parts} · ${count}` : count;
  } else if (art) {
    line = `${f.manifest.engine?.version ?? ''} · ${art.size_mb} MB · ${tt('gecontroleerd met sha256')}`;
  } else {
    line = tt('Nog geen installatiebestand voor dit systeem');
  }

  let details: string[];
  if (present) details = [status?.path || 'ollama', VERSION_CALL];
  else if (art)
    details = [
      `GET ${art.url}`,
      `sha256 ${art.sha256.slice(0, 16)}…`,
      tt('uitpakken in de eigen map van Kavelo (geen beheerdersrechten)'),
      'ollama serve',
      VERSION_CALL,
    ];
  else details = [VERSION_CALL];

  return (
    <section className="screen">
      <div className="screen-body">
        <h1>{tt(present ? 'De rekenmotor staat er al' : 'Kavelo heeft een rekenmotor nodig')}</h1>
        <p className="lead">
          {tt(
            present
              ? 'Op deze Mac staat Ollama al. Kavelo gebruikt die, en laat de modellen die je al had gewoon staan.'
              : 'Dit is het programma dat de modellen op je computer laat draaien. Kavelo gebruikt Ollama, gratis en open source. Het komt op je computer en praat met niemand buiten je netwerk.',
          )}
        </p>
        <div className="card engine-card" data-testid="engine-card">
          <div className="engine-head">
            <b>Ollama</b>
            {present ? (
              <StatusMark kind="done">{tt('Gevonden')}</StatusMark>
            ) : (
              <StatusMark kind="idle">{tt(installed ? 'Wordt bijgewerkt' : 'Nog niet geïnstalleerd')}</StatusMark>
            )}
          </div>
          <div className="engine-line mono">{line}</div>
        </div>
        {unsupported ? (
          <p className="note warn">
            {ttf('Ollama werkt pas vanaf macOS 14. Deze Mac heeft macOS {v}. Met de Kavelo-cloud of een Kavelo Server werkt het wel.', {
              v: status?.os_version || '?',
            })}
          </p>
        ) : (
          !present && <p className="note">{tt('Kavelo zet Ollama in zijn eigen map. Daarvoor is geen wachtwoord nodig, en als je stopt blijft er niets achter.')}</p>
        )}
        <details className="tech">
          <summary>
            {tt('Wat er precies gebeurt')} <span className="mark">{tt('Voor de beheerder')}</span>
          </summary>
          <pre className="mono">{details.join('\n')}</pre>
        </details>
      </div>
      <Footer
        onBack={() => f.go('menu')}
        onNext={f.startRun}
        nextLabel={tt(present ? 'Verder' : 'Ollama installeren')}
        nextDisabled={unsupported || (!present && !art)}
      />
    </section>
  );
}
