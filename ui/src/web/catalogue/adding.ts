// Typed source addresses: completed, checked and named before anything is sent.
import { readStored, writeStored } from '../discover/storage';

const HAS_SCHEME = /^[a-z][a-z0-9+.-]*:\/\//i;
const HOST_LIKE = /^[\w-]+(\.[\w-]+)*(:\d+)?(\/|$)/;

/** The address to store for what the user typed, or null when it is no http(s) address. */
export function normalizeSourceAddress(typed: string): string | null {
  let text = typed.trim();
  if (!HAS_SCHEME.test(text) && HOST_LIKE.test(text)) text = `https://${text}`;
  return /^https?:\/\//i.test(text) ? text : null;
}

/** The address's host without "www.", the text itself when it does not parse. */
export function hostName(address: string): string {
  try {
    return new URL(address).hostname.replace(/^www\./, '');
  } catch {
    return address;
  }
}

export const NOTICE_KEY = 'orvel.opdsNoticeAck';
export const noticeAccepted = () => readStored(NOTICE_KEY) === '1';
export const acceptNotice = () => void writeStored(NOTICE_KEY, '1');
