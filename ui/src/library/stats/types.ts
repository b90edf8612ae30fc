export interface DayTotal { day: string; seconds: number }
export interface TopEntry { id: string | null; name: string; seconds: number }
export interface ReadingStats {
  todaySeconds: number;
  weekSeconds: number;
  monthSeconds: number;
  daily: DayTotal[];
  streak: number;
  longestStreak: number;
  finishedThisYear: number;
  topAuthors: TopEntry[];
  topBooks: TopEntry[];
  totalSeconds: number;
}
export interface RecapFinishedBook { id: string; title: string; author: string | null; finishedAt: number }
export interface YearRecap {
  year: number;
  seconds: number;
  daysRead: number;
  longestStreak: number;
  monthly: number[];
  finished: RecapFinishedBook[];
  topAuthors: TopEntry[];
  topBooks: TopEntry[];
}
