// A comic page as the vision model receives it: the page image scaled down in a canvas and
// encoded as JPEG, in Base64.
import { t } from '../../i18n';
import { scaledSize } from './geometry';

export const JPEG_QUALITY = 0.86;

const imageError = () => new Error(t('ai.comic.imageError'));

async function decode(blob: Blob): Promise<HTMLImageElement> {
  const url = URL.createObjectURL(blob);
  try {
    const img = new Image();
    img.src = url;
    await img.decode();
    return img;
  } finally {
    URL.revokeObjectURL(url);
  }
}

function toBase64(bytes: Uint8Array): string {
  let binary = '';
  // Spread in slices: one call per byte would be slow, one call for all of it overflows the stack.
  for (let i = 0; i < bytes.length; i += 0x8000) binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(binary);
}

/** Fetches a page image and answers its scaled-down JPEG in Base64; rejects with the image error. */
export async function pageJpegBase64(url: string): Promise<string> {
  let img: HTMLImageElement;
  try {
    const res = await fetch(url);
    if (!res.ok) throw new Error(`HTTP ${res.status}`);
    img = await decode(await res.blob());
  } catch {
    throw imageError();
  }
  const { width, height } = scaledSize(img.naturalWidth, img.naturalHeight);
  const canvas = document.createElement('canvas');
  canvas.width = width;
  canvas.height = height;
  const g = canvas.getContext('2d');
  if (!g) throw imageError();
  g.imageSmoothingQuality = 'high';
  g.drawImage(img, 0, 0, width, height);
  const jpeg = await new Promise<Blob | null>((resolve) => canvas.toBlob(resolve, 'image/jpeg', JPEG_QUALITY));
  if (!jpeg) throw imageError();
  return toBase64(new Uint8Array(await jpeg.arrayBuffer()));
}
