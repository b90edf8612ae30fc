// An install's failure in the user's words: what happened, from the cause the back end names;
// the back end's own text stays beside it as the detail.
import { t } from '../i18n';

const CAUSES: readonly string[] = ['offline', 'unreachable', 'server', 'interrupted', 'damaged', 'disk'];

/** The sentence for an install that ended with stage "error". */
export function installFailureText(p: { cause?: string | null }): string {
  return t(`audio.fail.${p.cause && CAUSES.includes(p.cause) ? p.cause : 'other'}`);
}
