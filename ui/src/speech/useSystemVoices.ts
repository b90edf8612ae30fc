// The web view's speech voices as React state, Korean ones first, following the list as the
// system changes it.
import { useEffect, useState } from 'react';
import { listSystemVoices, onSystemVoicesChanged } from './voices';

export function useSystemVoices(): SpeechSynthesisVoice[] {
  const [voices, setVoices] = useState<SpeechSynthesisVoice[]>(listSystemVoices);
  useEffect(() => {
    const read = () => setVoices(listSystemVoices());
    read();
    return onSystemVoicesChanged(read);
  }, []);
  return voices;
}
