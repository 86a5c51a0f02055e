// The main window's page texts are fixed Chinese and English pairs; `say` picks one by the
// interface language the frame holds.
export function say(language: string, zh: string, en: string): string {
  return language === 'en' ? en : zh;
}

export function fill(text: string, value: string | number): string {
  return text.replace('{{value0}}', String(value));
}
