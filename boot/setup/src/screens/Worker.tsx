import { useEffect, useRef, useState } from 'react';
import { tt, ttf } from '../i18n';
import { useFlow } from '../flow/InstallerFlow';
import { DEFAULT_ASSISTANT_NAME, INITIAL_PERMISSIONS, saveWorker, type Permissions } from '../flow/assistant';
import { Footer } from '../frame/Footer';
import { Switch, Tile } from './parts';
import '../styles/choice.css';

const ROWS: { key: keyof Permissions; label: string }[] = [
  { key: 'read', label: 'Bestanden lezen die je in een chat zet' },
  { key: 'docs', label: 'De map Documenten lezen' },
  { key: 'mail', label: 'Je mail lezen' },
  { key: 'auto', label: 'Zelf taken inplannen' },
];

const WHERE: Record<string, string> = {
  local: 'Alles gebeurt op deze computer.',
  server: 'Alles gebeurt op de server van je bedrijf.',
  cloud: 'Vragen gaan naar de Kavelo-cloud in Eindhoven.',
};

/** The first assistant Worker: its name and what it may do. */
export function Worker() {
  const f = useFlow();
  const assistant = f.assistant;
  const [name, setName] = useState(assistant?.name ?? DEFAULT_ASSISTANT_NAME);
  const [perms, setPerms] = useState<Permissions>(INITIAL_PERMISSIONS);
  const [saving, setSaving] = useState(false);
  const [failed, setFailed] = useState(false);
  const alive = useRef(true);

  useEffect(() => {
    alive.current = true;
    if (!f.assistant) void f.ensureAssistant();
    return () => {
      alive.current = false;
    };
    // Once per visit of the screen, whatever the flow does meanwhile.
  }, []);
  // A (different) assistant that arrives brings its name into the field.
  const assistantId = assistant?.id;
  useEffect(() => {
    if (assistant) setName(assistant.name);
  }, [assistantId]);

  const switchable = (key: keyof Permissions) => key === 'docs' || (key === 'mail' && f.route === 'local');

  const save = async () => {
    setFailed(false);
    if (!assistant) return f.go('prompt');
    setSaving(true);
    const r = await saveWorker({ assistant, name, permissions: perms, route: f.route, documents: f.hw.documents, target: f.assistantTarget() });
    if (!alive.current) return;
    setSaving(false);
    if (r.renamed !== null) f.setAssistant({ ...assistant, name: r.renamed });
    if (r.ok) f.go('prompt');
    else setFailed(true);
  };

  return (
    <section className="screen">
      <div className="screen-body">
        <h1>{tt('Dit is Wimke')}</h1>
        <p className="lead">
          {tt('Je eerste Worker. Hij beantwoordt vragen en kan later grote opdrachten verdelen over andere Workers. Je kunt hem een andere naam geven.')}
        </p>
        <div className="worker-head">
          <Tile name={assistant?.name ?? DEFAULT_ASSISTANT_NAME} />
          <label className="field">
            <span>{tt('Naam')}</span>
            <input type="text" value={name} onChange={(e) => setName(e.target.value)} spellCheck={false} />
          </label>
        </div>
        <div className="card perms" data-testid="permissions">
          <div className="perms-head">
            <b>{ttf('Wat {name} mag', { name })}</b>
            <small>{tt('Alleen wat aan staat. De rest vraagt hij eerst.')}</small>
          </div>
          {ROWS.map((r) => (
            <div key={r.key} className="perm-row" data-perm={r.key}>
              <span className="perm-label">{tt(r.label)}</span>
              <span className="perm-state">{tt(perms[r.key] ? 'Mag' : 'Mag niet')}</span>
              <Switch
                on={perms[r.key]}
                label={tt(r.label)}
                disabled={!switchable(r.key)}
                onChange={(on) => setPerms((p) => ({ ...p, [r.key]: on }))}
              />
            </div>
          ))}
        </div>
        <small className="fine">
          {`${ttf('{name} leest alleen, en verandert of verstuurt nooit iets zonder jou.', { name })} ${tt(WHERE[f.route] ?? WHERE.local)}`}
        </small>
        {failed && (
          <p className="note error" role="alert">
            {tt('Dit kon niet worden opgeslagen. Je kunt het later onder Team aanpassen.')}
          </p>
        )}
      </div>
      <Footer
        onBack={() => f.go(f.route === 'local' ? 'run' : f.route)}
        extra={
          <button type="button" className="btn" onClick={() => f.go('prompt')}>
            {tt('Overslaan')}
          </button>
        }
        onNext={saving ? undefined : () => void save()}
      />
    </section>
  );
}
