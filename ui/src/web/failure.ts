// What a failed catalogue or feed request tells the user: a server's error answer by its status,
// else the back end's own (translated) text, else the connection hint.
import { t as translate } from '../i18n';

const HTTP_STATUS = /HTTP status (?:client|server) error \((\d{3})\b/;

export function failureText(error: unknown, t: typeof translate = translate): string {
  const message = (typeof error === 'string' ? error : error instanceof Error ? error.message : String(error ?? '')).trim();
  const status = HTTP_STATUS.exec(message);
  if (status) return t('discover.errorHttp', { code: status[1] });
  return message || t('discover.errorBody');
}
