import { describe, expect, test } from 'vitest';
import { setUiLanguage, t } from '../i18n';
import { defaultSettings } from '../stores/settings';
import en from './locales/en.json';

const sources = import.meta.glob<string>(['./*.ts', '!./*.test.ts'], { eager: true, query: '?raw', import: 'default' });

describe('connect settings', () => {
  test('the ten settings and their defaults', () => {
    const { updateUrl, ...rest } = defaultSettings().connect;
    expect(typeof updateUrl).toBe('string');
    expect(rest).toEqual({
      syncFolder: null, syncAuto: true, lastSync: null, lastSyncError: null, tablet: false,
      gamepad: true, miniOpacity: 1, updateUrlRev: 1, splitSync: false,
    });
  });
});

describe('connect texts', () => {
  test('every key the area uses exists', () => {
    const used = new Set(Object.values(sources).flatMap((src) => src.match(/'connect\.[A-Za-z.]+'/g) ?? []).map((k) => k.slice(1, -1)));
    expect(used.size).toBeGreaterThan(0);
    for (const key of used) expect(en, key).toHaveProperty([key]);
  });

  test.each([
    ['en', 1, 'Synced. Change applied from other devices: 1.'],
    ['en', 4, 'Synced. Changes applied from other devices: 4.'],
    ['ko', 4, '동기화했습니다. 다른 기기에서 반영한 변경: 4건.'],
    ['fr', 1, 'Synchronisé. Modification appliquée depuis d’autres appareils : 1.'],
  ] as const)('counted text in %s for %d', async (lang, count, want) => {
    await setUiLanguage(lang);
    expect(t('connect.sync.doneApplied', { count })).toBe(want);
  });
});
