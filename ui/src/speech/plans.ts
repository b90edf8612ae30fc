// What read-aloud makes of a sentence before it is heard: its plan (speakable pieces from the
// back end, or a local fallback when that fails), the speech request of each piece for the engine
// kind in use, prefetching of the sentences ahead, and the translations of the learning mode.
import { invoke } from '../api/bridge';
import { annotationsApi } from '../annotations/api';
import { uiSettings, type UiSettings } from '../stores/settings';
import { lastSpeechStatus, speechApi, type PrepareOptions } from './api';
import type {
  CloudRequest,
  EngineKind,
  NeuralRequest,
  Piece,
  PlayerLike,
  PreparedSegment,
  PronunciationRule,
  Sentence,
  SpeechLang,
  SpeechRequest,
} from './types';
import { chooseNeuralVoice, cloudPlaybackRequest, cloud_voice_for_lang } from './voices';

export const PLAN_CACHE_SIZE = 400;
export const PLAN_BATCH = 8;
export const STEPS_MEMO_SIZE = 600;
export const PREFETCH_AHEAD = 3;
export const PREFETCH_AHEAD_LAGGING = 6;
export const TRANSLATION_CACHE_SIZE = 200;
export const TRANSLATION_BATCH = 8;
export const TRANSLATION_AHEAD = 4;
export const AI_OFF_MS = 120_000;

const MAX_LEN: Record<EngineKind, number> = { system: 240, neural: 160, cloud: 400 };
const LANGS: readonly SpeechLang[] = ['ko', 'en', 'ja', 'zh'];

export const clamp = (v: number, lo: number, hi: number) => (Number.isFinite(v) ? Math.min(hi, Math.max(lo, v)) : lo);

/** Insertion-ordered map that forgets its oldest entries beyond `limit`. */
export class BoundedMap<K, V> {
  private map = new Map<K, V>();
  constructor(readonly limit: number) {}
  get(key: K) {
    return this.map.get(key);
  }
  has(key: K) {
    return this.map.has(key);
  }
  set(key: K, value: V) {
    this.map.delete(key);
    this.map.set(key, value);
    while (this.map.size > this.limit) this.map.delete(this.map.keys().next().value as K);
  }
  get size() {
    return this.map.size;
  }
}

type Rule = Omit<PronunciationRule, 'id'>;

/** The user's pronunciation rules as the back end takes them; malformed entries are left out. */
export function pronunciationRules(s: UiSettings = uiSettings()): Rule[] {
  const out: Rule[] = [];
  for (const r of s.audio.pronunciations) {
    if (typeof r !== 'object' || r === null) continue;
    const { from, to, regex, enabled } = r as Record<string, unknown>;
    if (typeof from !== 'string' || typeof to !== 'string') continue;
    out.push({ from, to, regex: regex === true, enabled: enabled === true });
  }
  return out;
}

export function planOptions(kind: EngineKind, s: UiSettings = uiSettings()): PrepareOptions {
  return { dialogue: s.audio.dialogue.enabled === true, maxLen: MAX_LEN[kind], rules: pronunciationRules(s) };
}

export function toPieces(segments: PreparedSegment[] | null | undefined): Piece[] {
  if (!Array.isArray(segments)) return [];
  return segments
    .filter((seg) => seg && typeof seg.text === 'string')
    .map((seg) => ({
      text: seg.text,
      lang: (LANGS as readonly string[]).includes(seg.lang) ? (seg.lang as SpeechLang) : 'ko',
      dialogue: seg.dialogue === true,
      pauseMs: Number.isFinite(seg.pauseAfterMs) ? seg.pauseAfterMs : 0,
    }));
}

/** Letters and digits: what a voice actually reads, and what reading speed is counted in. */
export function countSpoken(text: string): number {
  return text.match(/[\p{L}\p{N}]/gu)?.length ?? 0;
}

export function langByScript(text: string): SpeechLang {
  let hangul = 0;
  let kana = 0;
  let han = 0;
  let latin = 0;
  for (const ch of text) {
    const c = ch.codePointAt(0)!;
    if ((c >= 0xac00 && c <= 0xd7a3) || (c >= 0x1100 && c <= 0x11ff) || (c >= 0x3130 && c <= 0x318f)) hangul++;
    else if (c >= 0x3040 && c <= 0x30ff) kana++;
    else if ((c >= 0x4e00 && c <= 0x9fff) || (c >= 0x3400 && c <= 0x4dbf)) han++;
    else if ((c >= 0x41 && c <= 0x5a) || (c >= 0x61 && c <= 0x7a)) latin++;
  }
  if (hangul > 0 && 2 * hangul >= latin) return 'ko';
  if (kana > 0) return 'ja';
  if (han > 0 && 2 * han >= latin) return 'zh';
  return 'en';
}

const QUOTATION = /"[^"]+"|“[^”]+”|「[^」]+」|『[^』]+』|‘[^’]+’/g;
const SPEAKABLE = /[\p{L}\p{N}]/u;

function applyRules(text: string, rules: Rule[]): string {
  let out = text;
  for (const r of rules) {
    if (!r.enabled || r.from === '') continue;
    if (r.regex) {
      let re: RegExp;
      try {
        re = new RegExp(r.from, 'g');
      } catch {
        continue;
      }
      out = out.replace(re, r.to);
    } else {
      // split/join keeps "$" in the replacement literal.
      out = out.split(r.from).join(r.to);
    }
  }
  return out;
}

const CHUNK = 280;
const CHUNK_MIN = 112;

/** Cuts a text into chunks of at most 280 characters, preferring commas, then spaces. */
export function chunkText(text: string): string[] {
  let rest = Array.from(text);
  const out: string[] = [];
  const lastOf = (chars: string[], test: (c: string) => boolean) => {
    for (let j = Math.min(CHUNK, chars.length) - 1; j >= 0; j--) if (test(chars[j])) return j + 1;
    return 0;
  };
  while (rest.length > CHUNK) {
    let cut = lastOf(rest, (c) => c === ',' || c === '，' || c === '、');
    if (cut < CHUNK_MIN) cut = lastOf(rest, (c) => c === ' ');
    if (cut < CHUNK_MIN) cut = CHUNK;
    out.push(rest.slice(0, cut).join(''));
    rest = rest.slice(cut);
  }
  out.push(rest.join(''));
  return out;
}

export interface FallbackOptions {
  dialogue: boolean;
  rules: Rule[];
}

/** A local plan for when the back end cannot prepare the text. */
export function fallbackPlan(text: string, opts: FallbackOptions = planOptions('system')): Piece[] {
  const collapsed = text.replace(/\s+/g, ' ').trim();
  if (collapsed === '') return [];
  const spans: { text: string; dialogue: boolean }[] = [];
  if (opts.dialogue) {
    let last = 0;
    for (const m of collapsed.matchAll(QUOTATION)) {
      spans.push({ text: collapsed.slice(last, m.index), dialogue: false });
      spans.push({ text: m[0], dialogue: true });
      last = m.index + m[0].length;
    }
    spans.push({ text: collapsed.slice(last), dialogue: false });
  } else {
    spans.push({ text: collapsed, dialogue: false });
  }
  const pieces: Piece[] = [];
  for (const span of spans) {
    if (!SPEAKABLE.test(span.text)) continue;
    for (const chunk of chunkText(applyRules(span.text, opts.rules).trim())) {
      const t = chunk.trim();
      if (t !== '') pieces.push({ text: t, lang: langByScript(t), dialogue: span.dialogue, pauseMs: 170 });
    }
  }
  if (pieces.length > 0) pieces[pieces.length - 1].pauseMs = 360;
  return pieces;
}

/** Splits a long first piece so that its start can be synthesised and heard sooner. */
export function splitFirstPiece(pieces: Piece[]): Piece[] {
  const [first, ...rest] = pieces;
  if (!first) return pieces;
  const chars = Array.from(first.text);
  if (chars.length <= 28) return pieces;
  const head = chars.slice(0, 25);
  let cut = -1;
  for (let j = head.length - 1; j >= 0 && cut < 0; j--) {
    if (head[j] === '，' || head[j] === '、') cut = j + 1;
    else if (head[j] === ',' && head[j + 1] === ' ') cut = j + 2;
  }
  if (cut < 10) cut = head.lastIndexOf(' ');
  if (cut < 10) return pieces;
  const a = chars.slice(0, cut).join('').trim();
  const b = chars.slice(cut).join('').trim();
  if (a === '' || b === '') return pieces;
  return [{ ...first, text: a, pauseMs: 0 }, { ...first, text: b }, ...rest];
}

/** A translation result, or null when it says nothing new. */
export function cleanTranslation(result: unknown, sentence: string): string | null {
  if (typeof result !== 'string') return null;
  const t = result.trim();
  return t === '' || t === sentence.trim() ? null : t;
}

/** The assistant's current service with its saved model and base address. */
export function aiTarget(s: UiSettings = uiSettings()) {
  const provider = typeof s.ai.provider === 'string' && s.ai.provider !== '' ? s.ai.provider : 'anthropic';
  const entry = s.ai.providers.find(
    (p): p is Record<string, unknown> => typeof p === 'object' && p !== null && (p as Record<string, unknown>).id === provider,
  );
  const text = (v: unknown) => (typeof v === 'string' && v !== '' ? v : null);
  const model = text(entry?.model) ?? (provider === 'anthropic' ? text(s.ai.model) : null);
  return { provider, model, baseUrl: text(entry?.baseUrl) };
}

/** What the plans need of the engine that owns them. */
export interface PlanContext {
  queue(): readonly Sentence[];
  token(): number;
  kind(): EngineKind;
  readonly player: PlayerLike;
  now(): number;
}

/** A line whose AI batch failed: the free translator is asked when the line is due. */
const FREE = Symbol('free translator');
type Translation = string | null | typeof FREE;

export class SpeechPlans {
  private plans = new BoundedMap<string, Promise<Piece[]>>(PLAN_CACHE_SIZE);
  private steps = new BoundedMap<string, number>(STEPS_MEMO_SIZE);
  private translations = new BoundedMap<string, Promise<Translation>>(TRANSLATION_CACHE_SIZE);
  private aiOffUntil = 0;

  constructor(private ctx: PlanContext) {}

  prepareTexts(texts: string[]): Promise<Piece[]>[] {
    const opts = planOptions(this.ctx.kind());
    const prefix = JSON.stringify(opts);
    const fresh: { text: string; resolve: (p: Piece[]) => void }[] = [];
    const out = texts.map((text) => {
      const key = prefix + text;
      const hit = this.plans.get(key);
      if (hit) return hit;
      let resolve!: (p: Piece[]) => void;
      const p = new Promise<Piece[]>((r) => (resolve = r));
      this.plans.set(key, p);
      fresh.push({ text, resolve });
      return p;
    });
    if (fresh.length > 0) {
      speechApi
        .prepare(
          fresh.map((f) => f.text),
          opts,
        )
        .then((answer) => {
          if (!Array.isArray(answer)) throw new Error('invalid answer of audio_prepare');
          fresh.forEach((f, n) => f.resolve(toPieces(answer[n])));
        })
        .catch(() => fresh.forEach((f) => f.resolve(fallbackPlan(f.text, opts))));
    }
    return out;
  }

  /** The plan of sentence i; the sentences after it are planned in the same call. */
  uttersFor(i: number): Promise<Piece[]> {
    const q = this.ctx.queue();
    if (i < 0 || i >= q.length) return Promise.resolve([]);
    return this.prepareTexts(q.slice(i, i + PLAN_BATCH).map((s) => s.text))[0];
  }

  neuralRequest(piece: Piece): NeuralRequest | null {
    const s = uiSettings();
    const choice = chooseNeuralVoice(piece.lang, s);
    if (!choice) return null;
    let sid = choice.sid;
    if (piece.dialogue && s.audio.dialogue.enabled && choice.voice === s.audio.neuralVoice) sid = s.audio.dialogue.neuralSid;
    const entry = lastSpeechStatus()?.voices.find((v) => v.id === choice.voice);
    const speakers = Math.max(1, entry?.speakers ?? 1);
    const wanted = this.wantedSteps(s);
    const memoKey = `${choice.voice}|${wanted}|${piece.text}`;
    let steps = this.steps.get(memoKey);
    if (steps === undefined) {
      steps = this.ctx.player.affordableSteps(choice.voice, wanted, s.audio.priority);
      this.steps.set(memoKey, steps);
    }
    return {
      kind: 'neural',
      voice: choice.voice,
      sid: Math.round(clamp(sid, 0, speakers - 1)),
      speed: clamp(s.tts.rate, 0.5, 2.5),
      lang: entry?.multilingual ? piece.lang : null,
      steps,
      text: piece.text,
    };
  }

  cloudRequest(piece: Piece): CloudRequest | null {
    const s = uiSettings();
    const voice = cloud_voice_for_lang(piece.lang, s);
    if (!voice) return null;
    return cloudPlaybackRequest({ voice, text: piece.text, rate: clamp(s.tts.rate, 0.5, 2.5), lang: piece.lang }, s);
  }

  speechRequest(piece: Piece): SpeechRequest | null {
    const kind = this.ctx.kind();
    if (kind === 'neural') return this.neuralRequest(piece);
    if (kind === 'cloud') return this.cloudRequest(piece);
    return null;
  }

  requestsOf(pieces: Piece[]): SpeechRequest[] {
    return pieces.map((p) => this.speechRequest(p)).filter((r): r is SpeechRequest => r !== null);
  }

  /** Whether the local voice cannot keep up at the steps it would now be given. */
  lagging(): boolean {
    if (this.ctx.kind() !== 'neural') return false;
    const s = uiSettings();
    const voice = s.audio.neuralVoice;
    const player = this.ctx.player;
    return player.lagging(voice, player.affordableSteps(voice, this.wantedSteps(s), s.audio.priority));
  }

  /** Called when sentence i - 1 starts, so the sentences from i are ready when they are due. */
  prefetchFrom(i: number) {
    const q = this.ctx.queue();
    if (i < 0 || i >= q.length) return;
    void this.uttersFor(i);
    if (this.ctx.kind() === 'system') return;
    const t = this.ctx.token();
    const end = Math.min(q.length, i + (this.lagging() ? PREFETCH_AHEAD_LAGGING : PREFETCH_AHEAD));
    for (const p of this.prepareTexts(q.slice(i, end).map((s) => s.text))) {
      void p.then((pieces) => {
        if (this.ctx.token() === t) this.ctx.player.prefetch(this.requestsOf(pieces));
      });
    }
  }

  /** The translation of sentence i, batching the next untranslated sentences into one AI call. */
  translateAt(i: number, target: string): Promise<Translation> {
    const q = this.ctx.queue();
    const sentence = q[i];
    if (!sentence) return Promise.resolve(null);
    const key = (text: string) => `${target}|${text}`;
    const hit = this.translations.get(key(sentence.text));
    if (hit) return hit;
    const texts: string[] = [];
    for (let j = i; j < q.length && texts.length < TRANSLATION_BATCH; j++) {
      const text = q[j].text;
      if (!this.translations.has(key(text)) && !texts.includes(text)) texts.push(text);
    }
    const ai = this.aiLines(texts, target);
    const promises = texts.map((text, n) =>
      ai.then((lines): Translation | Promise<string | null> => {
        if (lines) return cleanTranslation(lines[n], text);
        return n === 0 ? this.translateFree(text, target) : FREE;
      }),
    );
    texts.forEach((text, n) => this.translations.set(key(text), promises[n]));
    return promises[0];
  }

  /** The translation of sentence i, never the free-translator marker. */
  async translationOf(i: number, target: string): Promise<string | null> {
    const answer = await this.translateAt(i, target);
    if (answer !== FREE) return answer;
    const text = this.ctx.queue()[i]?.text;
    if (text === undefined) return null;
    const free = this.translateFree(text, target);
    this.translations.set(`${target}|${text}`, free);
    return free;
  }

  async translateFree(text: string, target: string): Promise<string | null> {
    try {
      const answer = await annotationsApi.translate(text, target);
      return cleanTranslation((answer as { text?: unknown } | null)?.text, text);
    } catch {
      return null;
    }
  }

  /** Translates sentences i and i + 1 and prefetches the speech of their translations. */
  prefetchTranslated(i: number, target: string) {
    const q = this.ctx.queue();
    const t = this.ctx.token();
    for (let j = i; j < Math.min(q.length, i + 2); j++) {
      void this.translationOf(j, target).then(async (text) => {
        if (!text || this.ctx.token() !== t) return;
        const pieces = await this.prepareTexts([text])[0];
        if (this.ctx.token() === t && this.ctx.kind() !== 'system') this.ctx.player.prefetch(this.requestsOf(pieces));
      });
    }
  }

  private wantedSteps(s: UiSettings) {
    return Math.round(clamp(s.audio.quality, 2, 12));
  }

  private async aiLines(lines: string[], to: string): Promise<unknown[] | null> {
    if (this.ctx.now() < this.aiOffUntil) return null;
    try {
      const answer = await invoke<unknown>('ai_translate_lines', { lines, to, ...aiTarget() });
      if (!Array.isArray(answer)) throw new Error('invalid answer of ai_translate_lines');
      return answer;
    } catch {
      this.aiOffUntil = this.ctx.now() + AI_OFF_MS;
      return null;
    }
  }
}
