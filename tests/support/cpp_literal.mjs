// A text as a C++ string literal for the generated fixture tables: the quote
// and the backslash escaped, each control character and DEL as a \x escape
// closed by an empty literal ("") so that a following hex digit stays text.
export function cppString(text) {
  let out = '';
  for (const ch of text) {
    const code = ch.codePointAt(0);
    if (ch === '"' || ch === '\\') out += '\\' + ch;
    else if (code < 0x20 || code === 0x7f) out += '\\x' + code.toString(16).padStart(2, '0') + '""';
    else out += ch;
  }
  return `"${out}"`;
}
