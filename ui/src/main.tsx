import './boot';
import '@fontsource-variable/inter';
import './index.css';
import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { App } from './app/App';
import { router } from './app/router';

const root = document.getElementById('root');
if (root) {
  // The router draws nothing until the first screen's script has come: the frame written in the
  // page stays up until then rather than giving way to an empty window.
  void router
    .load()
    .catch(() => undefined)
    .finally(() =>
      createRoot(root).render(
        <StrictMode>
          <App />
        </StrictMode>,
      ),
    );
}
