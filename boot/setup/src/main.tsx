import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import './styles/fonts.css';
import './styles/tokens.css';
import './styles/app.css';
import { App } from './App';
import { tt } from './i18n';

// Start-up marks, read in the web inspector or by a test: the script has loaded (this module's body runs after
// everything it imports) and the first screen is committed (App).
performance.mark('kavelo:main');

// Shared interface components look their fixed labels up through the page's own lookup.
(globalThis as { tt?: typeof tt }).tt = tt;

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <App />
  </StrictMode>,
);
