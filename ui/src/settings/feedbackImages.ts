// Images attached to feedback: the checks on a choice (or a paste) as a whole, and reading each
// file into the Base64 content the feedback command carries.

export const MAX_IMAGES = 3;
export const MAX_IMAGE_BYTES = 5 * 1024 * 1024;
export const IMAGE_TYPES = ['image/jpeg', 'image/png', 'image/webp', 'image/gif'] as const;

export interface FeedbackImage {
  name: string;
  mimeType: string;
  dataBase64: string;
  sizeBytes: number;
}

export interface ImageCandidate {
  name: string;
  type: string;
  size: number;
}

// Stops at the first failing rule, so a choice is refused whole and nothing of it is added.
export function imageChoiceProblem(alreadyChosen: number, files: readonly ImageCandidate[]): string | null {
  if (alreadyChosen + files.length > MAX_IMAGES) return '最多上传 3 张图片。';
  if (files.some((file) => !(IMAGE_TYPES as readonly string[]).includes(file.type))) return '仅支持 JPG、PNG、WebP 或 GIF 图片。';
  if (files.some((file) => file.size >= MAX_IMAGE_BYTES)) return '单张图片需小于 5 MB。';
  return null;
}

export const IMAGE_READ_FAILED = '图片读取失败，请重新选择。';

export function base64OfDataUrl(dataUrl: unknown): string {
  if (typeof dataUrl !== 'string') throw new Error('无法读取图片');
  const comma = dataUrl.indexOf(',');
  if (comma < 0) throw new Error('图片编码无效');
  return dataUrl.slice(comma + 1);
}

export function readImage(file: File): Promise<FeedbackImage> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onerror = () => reject(new Error('无法读取图片'));
    reader.onload = () => {
      try {
        resolve({ name: file.name, mimeType: file.type, dataBase64: base64OfDataUrl(reader.result), sizeBytes: file.size });
      } catch (error) {
        reject(error);
      }
    };
    reader.readAsDataURL(file);
  });
}

// The clipboard's image items, or when there are none its files of an image type.
export function pastedImages(data: Pick<DataTransfer, 'items' | 'files'> | null): File[] {
  if (data === null) return [];
  const items = Array.from(data.items ?? [])
    .filter((item) => item.kind === 'file' && item.type.startsWith('image/'))
    .map((item) => item.getAsFile())
    .filter((file): file is File => file !== null);
  if (items.length > 0) return items;
  return Array.from(data.files ?? []).filter((file) => file.type.startsWith('image/'));
}
