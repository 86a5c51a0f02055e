// What the dictionary page checks before it sends anything: each word, the words typed at once,
// the chosen file and its encoding.

export type CheckText = { zh: string; en: string };

export const MAX_WORD_LENGTH = 100;
export const MAX_WORDS_PER_ADD = 100;
export const MAX_FILE_BYTES = 1_048_576;

export const WORD_TOO_LONG: CheckText = { zh: '热词最多 100 个字符', en: 'Hot words can contain at most 100 characters.' };
export const WORD_HAS_COMMA: CheckText = { zh: '热词不能包含英文逗号', en: 'Hot words cannot contain commas.' };
export const WORD_HAS_CONTROL: CheckText = { zh: '热词不能包含控制字符', en: 'Hot words cannot contain control characters.' };
export const TOO_MANY_WORDS: CheckText = { zh: '一次最多添加 100 个词，请分批添加。', en: 'Add up to 100 words at a time.' };
export const DUPLICATE_WORDS: CheckText = { zh: '输入中有重复词条，请去重后再添加。', en: 'Remove duplicate words before adding.' };
export const FILE_NOT_TXT: CheckText = { zh: '请选择 TXT 格式的词典文件。', en: 'Choose a TXT dictionary file.' };
export const FILE_EMPTY: CheckText = { zh: '词典文件不能为空。', en: 'The dictionary file is empty.' };
export const FILE_TOO_LARGE: CheckText = { zh: '词典文件不能超过 1 MB。', en: 'The dictionary file must not exceed 1 MB.' };
export const FILE_NOT_UTF8: CheckText = { zh: '词典文件必须使用 UTF-8 编码。', en: 'The dictionary file must use UTF-8 encoding.' };

// eslint-disable-next-line no-control-regex
const CONTROL = /[\u0000-\u001f\u007f-\u009f]/u;

export function checkWord(word: string): CheckText | null {
  if (word.length > MAX_WORD_LENGTH) return WORD_TOO_LONG;
  if (word.includes(',')) return WORD_HAS_COMMA;
  if (CONTROL.test(word)) return WORD_HAS_CONTROL;
  return null;
}

export function wordKey(word: string): string {
  return word.replace(/\s+/gu, ' ').trim().toLowerCase();
}

export type WordsCheck = { ok: true; words: string[] } | { ok: false; error: CheckText };

export function checkWordsToAdd(text: string): WordsCheck {
  const words = text.trim().split(/\s+/u).filter((word) => word !== '');
  if (words.length > MAX_WORDS_PER_ADD) return { ok: false, error: TOO_MANY_WORDS };
  const seen = new Set<string>();
  for (const word of words) {
    const error = checkWord(word);
    if (error !== null) return { ok: false, error };
    const key = wordKey(word);
    if (seen.has(key)) return { ok: false, error: DUPLICATE_WORDS };
    seen.add(key);
  }
  return { ok: true, words };
}

export function checkFileChoice(file: { name: string; size: number }): CheckText | null {
  if (!file.name.toLowerCase().endsWith('.txt')) return FILE_NOT_TXT;
  if (file.size === 0) return FILE_EMPTY;
  if (file.size > MAX_FILE_BYTES) return FILE_TOO_LARGE;
  return null;
}

// The mark is skipped for the check only: the bytes sent stay the whole file.
export function isStrictUtf8(bytes: Uint8Array): boolean {
  const body = bytes.length >= 3 && bytes[0] === 0xef && bytes[1] === 0xbb && bytes[2] === 0xbf ? bytes.subarray(3) : bytes;
  try {
    new TextDecoder('utf-8', { fatal: true }).decode(body);
    return true;
  } catch {
    return false;
  }
}

export interface CreatedHotWord {
  hotWordId: string;
  word: string;
  addSource?: string;
}

// An add answer is complete only with one distinct item per requested word.
export function addAnswerComplete(requested: string[], answer: unknown): answer is CreatedHotWord[] {
  if (!Array.isArray(answer) || answer.length !== requested.length) return false;
  const keys = new Set<string>();
  const ids = new Set<string>();
  for (const item of answer as Array<Partial<CreatedHotWord> | null>) {
    if (item === null || typeof item !== 'object' || typeof item.word !== 'string' || typeof item.hotWordId !== 'string') return false;
    if (item.hotWordId.trim() === '') return false;
    keys.add(wordKey(item.word));
    ids.add(item.hotWordId);
  }
  if (keys.size !== answer.length || ids.size !== answer.length) return false;
  return requested.every((word) => keys.has(wordKey(word)));
}

export function fileSizeLabel(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  return `${Math.max(0.1, Math.round((bytes / 1024) * 10) / 10).toFixed(1)} KB`;
}
