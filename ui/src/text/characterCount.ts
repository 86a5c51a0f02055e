// The character count users see: user-perceived characters (grapheme clusters) that hold
// something other than white space, so "你好 ok" counts 4 and an emoji sequence counts 1.

let segmenter: Intl.Segmenter | null = null;

export function countCharacters(text: string): number {
  segmenter ??= new Intl.Segmenter(undefined, { granularity: 'grapheme' });
  let count = 0;
  for (const { segment } of segmenter.segment(text)) if (/\S/u.test(segment)) count += 1;
  return count;
}
