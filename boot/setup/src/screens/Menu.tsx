import { useEffect, useState, type ReactNode } from 'react';
import { formatGb, tt, ttf } from '../i18n';
import { useFlow } from '../flow/InstallerFlow';
import { toFetchGb, type Block } from '../flow/catalogue';
import type { Route } from '../flow/logic';
import { Footer } from '../frame/Footer';
import { CloudIcon, ComputerIcon, ServerIcon } from './parts';
import '../styles/choice.css';

type Option = { key: Route; title: string; label: string; icon: () => ReactNode };
const OPTIONS: Option[] = [
  { key: 'local', title: 'Op deze computer', label: 'Installeren', icon: ComputerIcon },
  { key: 'server', title: 'Verbinden met een Kavelo Server', label: 'Verbinden', icon: ServerIcon },
  { key: 'cloud', title: 'In de Kavelo-cloud', label: 'Aanmelden', icon: CloudIcon },
];

function blockText(b: Block): string {
  if (b.kind === 'disk')
    return ttf('Deze computer heeft nog {free} vrij. Dat is te weinig voor een lokaal model.', { free: b.free === null ? '?' : formatGb(b.free) });
  return ttf('Deze computer heeft {ram} GB geheugen. Voor lokale modellen is minstens 16 GB nodig.', { ram: b.ram === null ? '?' : Math.round(b.ram) });
}

/** Where the models run: on this computer, on a Kavelo Server, or in the Kavelo cloud. */
export function Menu() {
  const f = useFlow();
  const [choice, setChoice] = useState<Route>(f.block ? 'server' : 'local');
  // A block that arrives later (a recheck) moves the choice off the local option.
  useEffect(() => {
    if (f.block) setChoice((c) => (c === 'local' ? 'server' : c));
  }, [f.block]);
  const chosen = OPTIONS.find((o) => o.key === choice)!;
  const description: Record<string, string> = {
    local: ttf('De modellen komen op je Mac en werken daarna ook zonder internet. Er gaat niets naar buiten. Ophalen kost {gb} en duurt 10 minuten tot een uur.', {
      gb: formatGb(toFetchGb(f.catalog, f.selection)),
    }),
    server: tt('Als je bedrijf een eigen server heeft. Je hebt een code van 6 cijfers van je beheerder nodig. Op deze computer komt niets te staan.'),
    cloud: tt(
      'Werkt meteen, met een account. De modellen draaien in Eindhoven. Soms komt een antwoord van een externe aanbieder (Mistral, Groq of Cerebras): bij elk antwoord zie je of dat zo is. Lokaal kan er later alsnog bij.',
    ),
  };
  return (
    <section className="screen">
      <div className="screen-body">
        <h1>{tt('Waar gaat Kavelo rekenen?')}</h1>
        <p className="lead">
          {tt('Je Workers zijn overal hetzelfde. Alleen de plek waar de modellen draaien verschilt. Je kunt later wisselen, en de drie kunnen naast elkaar bestaan.')}
        </p>
        <div className="choices" role="radiogroup" aria-label={tt('Waar gaat Kavelo rekenen?')}>
          {OPTIONS.map((o) => {
            const disabled = o.key === 'local' && f.block !== null;
            return (
              <label
                key={o.key}
                className={`choice${choice === o.key ? ' chosen' : ''}${disabled ? ' disabled' : ''}`}
                data-option={o.key}
              >
                <input
                  type="radio"
                  name="place"
                  value={o.key}
                  checked={choice === o.key}
                  disabled={disabled}
                  onChange={() => setChoice(o.key)}
                />
                <span className="choice-icon">{o.icon()}</span>
                <span className="choice-text">
                  <span className="choice-title">
                    {tt(o.title)}
                    {o.key === 'local' && f.offlineManifest && <span className="mark">{tt('offline manifest')}</span>}
                  </span>
                  <span className="choice-desc">{description[o.key]}</span>
                  {disabled && f.block && (
                    <span className="choice-block" data-testid="block">
                      {blockText(f.block)}
                    </span>
                  )}
                </span>
              </label>
            );
          })}
        </div>
        {!f.block && (
          <button type="button" className="link" onClick={() => f.go('plan')}>
            {tt('Ik kies zelf welke modellen')}
          </button>
        )}
      </div>
      <Footer
        onNext={() => f.go(chosen.key === 'local' ? 'engine' : chosen.key, chosen.key)}
        nextLabel={tt(chosen.label)}
        nextDisabled={choice === 'local' && f.selection.length === 0}
      />
    </section>
  );
}
