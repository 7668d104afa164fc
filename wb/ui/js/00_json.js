// JSON with exact integers. JSON.parse reads every number as a double, so
// an integer beyond 2^53 (a 64-bit counter, an id) would come back as a
// neighbouring number and be shown, and stored again, as that. Here such an
// integer becomes a BigInt holding its exact value; every other value is
// what JSON.parse gives. stringifyJson writes BigInts as their digits.

// 2^53 has 16 digits: an integer written with fewer is exact as a double.
const kLongDigits = /\d{16}/;
const kString = /"(?:[^"\\\u0000-\u001f]|\\.)*"/y;
const kNumber = /-?(?:0|[1-9]\d*)(\.\d+)?([eE][+-]?\d+)?/y;
const kInt64Min = -(2n ** 63n);
const kInt64Max = 2n ** 63n - 1n;

// The significant digits of a decimal text and the place of its point:
// "0.0250" and "2.5e-2" both give "25@-1"; every zero gives "0".
function decimalParts(text) {
  const [mantissa, exp = '0'] = text.replace(/^-/, '').split(/e/i);
  const [whole, fraction = ''] = mantissa.split('.');
  let digits = whole + fraction;
  let point = whole.length + parseInt(exp, 10);
  while (digits.startsWith('0')) { digits = digits.slice(1); point--; }
  digits = digits.replace(/0+$/, '');
  return digits ? `${digits}@${point}` : '0';
}

// Why a number of a document to store cannot be kept as written; '' when
// it can: an integer must fit 64 bits, a fraction must be one a double
// holds digit for digit.
export function inexactNumber(text) {
  if (!/[.eE]/.test(text)) {
    const v = BigInt(text);
    return v < kInt64Min || v > kInt64Max
      ? `the number ${text} does not fit a 64-bit integer (write it as a string to keep it)`
      : '';
  }
  const d = Number(text);
  if (!Number.isFinite(d)) return `the number ${text} is too large for a 64-bit float`;
  return decimalParts(text) === decimalParts(String(d))
    ? '' : `the number ${text} has more digits than a 64-bit float keeps (it would be stored as ${d})`;
}

// Parses JSON text as JSON.parse does (SyntaxError on bad text), except
// that integers beyond 2^53 become BigInts. With {strict: true} a number
// that inexactNumber refuses throws a RangeError saying why.
export function parseJson(text, { strict = false } = {}) {
  text = String(text);
  if (!strict && !kLongDigits.test(text)) return JSON.parse(text);
  let i = 0;
  const fail = (what) => { throw new SyntaxError(`${what} at position ${i}`); };
  const space = () => { while (i < text.length && ' \t\n\r'.includes(text[i])) i++; };
  const string = () => {
    kString.lastIndex = i;
    const m = kString.exec(text);
    if (!m) fail('Bad string');
    i += m[0].length;
    return JSON.parse(m[0]);
  };
  const number = () => {
    kNumber.lastIndex = i;
    const m = kNumber.exec(text);
    if (!m) fail('Bad number');
    i += m[0].length;
    const t = m[0];
    if (strict) {
      const why = inexactNumber(t);
      if (why) throw new RangeError(why);
    }
    if (m[1] !== undefined || m[2] !== undefined) return Number(t);
    const n = Number(t);
    return Number.isSafeInteger(n) ? n : BigInt(t);
  };
  const value = () => {
    space();
    const c = text[i];
    if (c === '{') {
      i++;
      const o = {};
      space();
      if (text[i] === '}') { i++; return o; }
      for (;;) {
        space();
        if (text[i] !== '"') fail('Expected a member name');
        const k = string();
        space();
        if (text[i] !== ':') fail("Expected ':'");
        i++;
        // Defined, not assigned: a member named "__proto__" stays a member.
        Object.defineProperty(o, k, { value: value(), writable: true, enumerable: true, configurable: true });
        space();
        if (text[i] === ',') { i++; continue; }
        if (text[i] === '}') { i++; return o; }
        fail("Expected ',' or '}'");
      }
    }
    if (c === '[') {
      i++;
      const a = [];
      space();
      if (text[i] === ']') { i++; return a; }
      for (;;) {
        a.push(value());
        space();
        if (text[i] === ',') { i++; continue; }
        if (text[i] === ']') { i++; return a; }
        fail("Expected ',' or ']'");
      }
    }
    if (c === '"') return string();
    if (c === '-' || (c >= '0' && c <= '9')) return number();
    for (const [word, v] of [['true', true], ['false', false], ['null', null]]) {
      if (text.startsWith(word, i)) { i += word.length; return v; }
    }
    return fail(c === undefined ? 'Unexpected end of JSON input' : `Unexpected token ${c}`);
  };
  const v = value();
  space();
  if (i < text.length) fail('Unexpected text after the JSON value');
  return v;
}

// The text of a JSON value as written, without the blanks between its
// tokens: every number, string and name keeps its exact text, so a
// document typed as {"a": 2.0, "b": -0.0} is sent as {"a":2.0,"b":-0.0}
// and stored with the kinds its text says. REQUIRES: `text` is JSON
// (parseJson read it).
export function compactJson(text) {
  let out = '';
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (c === '"') {
      kString.lastIndex = i;
      const m = kString.exec(text);
      out += m[0];
      i += m[0].length - 1;
    } else if (!' \t\n\r'.includes(c)) {
      out += c;
    }
  }
  return out;
}

// JSON.stringify(value, null, indent) that writes a BigInt as its digits,
// and -0 as -0 (the server's JSON export writes a double's sign of zero).
export function stringifyJson(value, indent = 0) {
  const step = ' '.repeat(indent);
  const nl = indent ? '\n' : '';
  const write = (v, at) => {
    if (typeof v === 'bigint') return v.toString();
    if (Object.is(v, -0)) return '-0';
    if (v === null || typeof v !== 'object') return JSON.stringify(v);
    if (typeof v.toJSON === 'function') return write(v.toJSON(), at);
    const inner = at + step;
    if (Array.isArray(v)) {
      if (!v.length) return '[]';
      return '[' + nl + v.map((e) => inner + (write(e, inner) ?? 'null')).join(',' + nl) + nl + at + ']';
    }
    const members = [];
    for (const k of Object.keys(v)) {
      const s = write(v[k], inner);
      if (s !== undefined) members.push(inner + JSON.stringify(k) + (indent ? ': ' : ':') + s);
    }
    return members.length ? '{' + nl + members.join(',' + nl) + nl + at + '}' : '{}';
  };
  return write(value, '');
}
