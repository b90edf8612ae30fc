// The AI area's commands. An empty base address is sent as null: the back end then uses the
// provider's own.
import { invoke } from '../api/bridge';

const orNull = (v: string | null | undefined) => (v ? v : null);

export const aiApi = {
  testKey: (provider: string, baseUrl?: string | null) => invoke('ai_test_key', { provider, baseUrl: orNull(baseUrl) }),
};
