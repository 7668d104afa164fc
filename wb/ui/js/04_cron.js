// Five-field cron expressions as the workbench's scheduler reads them (UTC;
// minute hour day-of-month month day-of-week; "*", "*/N", "A-B", "N" and
// comma lists; day of month and weekday must both match). The schedule
// form uses it to show the next run times before a schedule is saved.

const kFields = [
  { name: 'minute', min: 0, max: 59 },
  { name: 'hour', min: 0, max: 23 },
  { name: 'day of month', min: 1, max: 31 },
  { name: 'month', min: 1, max: 12 },
  { name: 'day of week', min: 0, max: 6 },
];

function number(text) {
  if (!/^\+?\d+(_\d+)*$/.test(text)) return null;
  const n = Number(text.replace(/[+_]/g, ''));
  return n <= 255 ? n : null;
}

function parseField(text, { name, min, max }) {
  const set = new Set();
  const items = text.split(',');
  if (items.length > 1 && items[items.length - 1] === '') items.pop();
  for (const item of items) {
    if (item === '') throw new Error(`empty item in the ${name} field`);
    if (item === '*') {
      for (let v = min; v <= max; v++) set.add(v);
    } else if (item.startsWith('*/')) {
      const step = number(item.slice(2));
      if (!step) throw new Error(`bad step "${item}" in the ${name} field`);
      for (let v = min; v <= max; v += step) set.add(v);
    } else if (item.includes('-')) {
      const at = item.indexOf('-');
      const a = number(item.slice(0, at));
      const b = number(item.slice(at + 1));
      if (a === null || b === null || a < min || b > max || a > b) {
        throw new Error(`bad range "${item}" in the ${name} field (${min}-${max})`);
      }
      for (let v = a; v <= b; v++) set.add(v);
    } else {
      const n = number(item);
      if (n === null || n < min || n > max) throw new Error(`bad value "${item}" in the ${name} field (${min}-${max})`);
      set.add(n);
    }
  }
  return set;
}

// Returns [minutes, hours, days, months, weekdays] as sets, or throws an
// Error saying what is wrong.
export function parseCron(text) {
  const fields = String(text).split(/[ \t]+/).filter((f) => f !== '');
  if (fields.length !== 5) throw new Error(`a cron expression has 5 fields, this one has ${fields.length}`);
  return fields.map((f, i) => parseField(f, kFields[i]));
}

// The next `count` run times (ms since the epoch, UTC) after `afterMs`;
// fewer when the expression stops matching within 400 days of a search.
export function nextRuns(text, afterMs, count) {
  const [minutes, hours, days, months, weekdays] = parseCron(text);
  const out = [];
  let after = afterMs;
  while (out.length < count) {
    // The first candidate is the minute after the one holding after + 1 s.
    const d = new Date(Math.floor(after / 1000) * 1000 + 1000);
    d.setUTCSeconds(0, 0);
    d.setUTCMinutes(d.getUTCMinutes() + 1);
    let found = null;
    for (let steps = 0; steps < 576000; steps++) {
      if (!months.has(d.getUTCMonth() + 1)) {
        d.setUTCMonth(d.getUTCMonth() + 1, 1);
        d.setUTCHours(0, 0, 0, 0);
      } else if (!days.has(d.getUTCDate()) || !weekdays.has(d.getUTCDay())) {
        d.setUTCDate(d.getUTCDate() + 1);
        d.setUTCHours(0, 0, 0, 0);
      } else if (!hours.has(d.getUTCHours())) {
        d.setUTCHours(d.getUTCHours() + 1, 0, 0, 0);
      } else if (minutes.has(d.getUTCMinutes())) {
        found = d.getTime();
        break;
      } else {
        d.setUTCMinutes(d.getUTCMinutes() + 1, 0, 0);
      }
    }
    if (found === null) break;
    out.push(found);
    after = found;
  }
  return out;
}
