import { useEffect, useState } from 'react';
import { invoke } from '../api/bridge';

export function App() {
  const [settings, setSettings] = useState<string>('…');
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    invoke<unknown>('get_settings')
      .then((s) => setSettings(JSON.stringify(s)))
      .catch((e) => setError(String(e)));
  }, []);

  return (
    <div className="frame">
      <header className="titlebar">Orvel Reader</header>
      <main>
        <p data-testid="backend-status">{error ? `error: ${error}` : `settings: ${settings}`}</p>
      </main>
    </div>
  );
}
