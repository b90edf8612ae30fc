// The records read-aloud passes between the reader, the playback engine, its plans and the audio
// player.

/** Which engine speaks: the web view's voices, an installed offline voice, or a cloud service. */
export type EngineKind = 'system' | 'neural' | 'cloud';

/** Languages a piece is spoken in. */
export type SpeechLang = 'ko' | 'en' | 'ja' | 'zh';

/** A piece of text for an installed offline voice (the keys are those `audio_synthesize` takes). */
export interface NeuralRequest {
  kind: 'neural';
  voice: string;
  sid: number;
  speed: number;
  lang: string | null;
  steps: number;
  text: string;
}

/** A piece of text for a cloud voice (the keys are those `audio_cloud_synthesize` takes). */
export interface CloudRequest {
  kind: 'cloud';
  provider: string;
  voice: string;
  text: string;
  rate: number;
  lang: string;
  region: string | null;
  model: string | null;
}

export type SpeechRequest = NeuralRequest | CloudRequest;

/** One speakable piece of a sentence, with the silence to leave after it. */
export interface Piece {
  text: string;
  lang: SpeechLang;
  dialogue: boolean;
  pauseMs: number;
}

/** A sentence of the open chapter: its text, its offsets in the chapter's text and its place on the page. */
export interface Sentence {
  text: string;
  start: number;
  end: number;
  range: Range | null;
}

/** What a reader offers read-aloud. */
export interface ReadAloudProvider {
  /** The sentences from the reading position (or a requested start) to the end of the chapter. */
  begin(): Promise<Sentence[]>;
  /** The same, without side effects. */
  peek?(): Promise<Sentence[]>;
  /** Moves to the next chapter and answers its sentences; null at the end of the book. */
  advance(): Promise<Sentence[] | null>;
  show(sentence: Sentence): void;
  /** Marks the first `fraction` (0..1) of the sentence as spoken. */
  progress?(sentence: Sentence, fraction: number): void;
  clear(): void;
  /** How many chapters the book has as they are read, when the reader counts them its own way (a PDF's pages). */
  chapterCount?(): number;
}

/** The audio output cannot be used: a device problem, not a failure of the voice. */
export class OutputError extends Error {
  constructor(message: string) {
    super(message);
    this.name = 'OutputError';
  }
}

export const isOutputError = (e: unknown): e is OutputError => e instanceof OutputError;

/** One voice of the catalogue as `audio_status` answers it. */
export interface VoiceStatus {
  id: string;
  name: string;
  langs: string[];
  size: number;
  speakers: number;
  license: string;
  note: string;
  multilingual: boolean;
  recommended: boolean;
  installed: boolean;
  installing: boolean;
  diskSize: number;
}

export interface SpeechStatus {
  runtimeInstalled: boolean;
  runtimeVersion: string;
  voices: VoiceStatus[];
}

/** One cloud speech service as `audio_cloud_providers` answers it. */
export interface CloudProviderInfo {
  id: string;
  name: string;
  needsRegion: boolean;
  usdPerMChars: number;
  signupUrl: string;
  models: string[];
  /** [language code, voice id] pairs. */
  suggested: [string, string][];
}

/** A segment as `audio_prepare` answers it. */
export interface PreparedSegment {
  text: string;
  lang: string;
  dialogue: boolean;
  pauseAfterMs: number;
}

/** A pronunciation rule as the settings hold it. */
export interface PronunciationRule {
  id?: string;
  from: string;
  to: string;
  regex: boolean;
  enabled: boolean;
}

/** A row of per-language voices in the settings. */
export interface LangVoiceRow {
  lang: string;
  neural: string | null;
  sid: number;
  system: string | null;
}

/** A chosen cloud voice per service and language in the settings ("azure:ko"). */
export interface CloudVoiceChoice {
  lang: string;
  voice: string;
}

export type ScheduleAnswer = 'ready' | 'stopped';

/** What the playback engine and its plans use of the audio player. */
export interface PlayerLike {
  load(req: SpeechRequest, priority?: boolean): Promise<AudioBuffer>;
  prefetch(list: SpeechRequest[]): void;
  isReady(req: SpeechRequest): boolean;
  dropPending(): void;
  schedule(buffer: AudioBuffer, gap: number, onStart?: () => void): Promise<ScheduleAnswer>;
  remaining(): number;
  drain(): Promise<void>;
  playOnce(req: SpeechRequest): Promise<'ended' | 'stopped'>;
  stop(): void;
  clearCache(): void;
  destroy(): void;
  setVolume(v: number): void;
  affordableSteps(voice: string, want: number, priority: string): number;
  lagging(voice: string, steps: number): boolean;
  perStep(voice: string): number | null;
}
