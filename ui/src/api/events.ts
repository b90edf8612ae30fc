// The back-end events the frame follows; the areas listen to their own ones in their Mounts.
export const events = {
  libraryChanged: 'library://changed',
  openFiles: 'app://open-files',
  downloadProgress: 'download://progress',
} as const;
