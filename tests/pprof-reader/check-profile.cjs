#!/usr/bin/env node
// Reads pprof profiles with pprof-format, a decoder written apart from ours, and checks what a
// viewer relies on: the wire form is whole, string_table[0] is "", every string index, id and
// reference resolves, and every sample has one value per sample type. For each profile it prints
// one JSON line saying what a viewer would show; any fault goes to stderr and the exit status is 1.
//
//   node check-profile.cjs SOURCE...    SOURCE: a file, or an http:// URL fetched with one GET
//
// pprof-format comes from the folder scripts/install-deps fills (KV_PPROF_READER_DIR overrides).
'use strict';

const path = require('path');
const zlib = require('zlib');

const { requireInstalled, readSource } = require(path.join(__dirname, '..', 'reader-support.cjs'));

function loadDecoder() {
  return requireInstalled('pprof-reader', 'KV_PPROF_READER_DIR', 'pprof-format');
}

// --- the wire form: pprof-format skips what it cannot read, so a cut-off profile would pass ---

function varint(buf, at, end) {
  let value = 0n;
  for (let shift = 0n; at < end && shift < 70n; shift += 7n) {
    const b = buf[at++];
    value |= BigInt(b & 0x7f) << shift;
    if (!(b & 0x80)) return [value, at];
  }
  throw new Error('a varint runs past its end');
}

// Field numbers, per message, whose length-delimited payload is itself a message or a packed list.
const NESTED = {
  Profile: { 1: 'ValueType', 2: 'Sample', 3: 'Mapping', 4: 'Location', 5: 'Function', 11: 'ValueType' },
  Sample: { 1: 'packed', 2: 'packed', 3: 'Label' },
  Location: { 4: 'Line' },
};

function checkWire(buf, at, end, message, where) {
  while (at < end) {
    let key;
    [key, at] = varint(buf, at, end);
    const field = Number(key >> 3n);
    const wire = Number(key & 7n);
    if (field === 0) throw new Error(`${where}: field number 0`);
    if (wire === 0) {
      [, at] = varint(buf, at, end);
    } else if (wire === 1 || wire === 5) {
      at += wire === 1 ? 8 : 4;
    } else if (wire === 2) {
      let size;
      [size, at] = varint(buf, at, end);
      const stop = at + Number(size);
      if (stop > end) throw new Error(`${where}: field ${field} runs ${stop - end} bytes past its end`);
      const inner = (NESTED[message] || {})[field];
      if (inner === 'packed') {
        for (let p = at; p < stop;) [, p] = varint(buf, p, stop);
      } else if (inner) {
        checkWire(buf, at, stop, inner, `${where} > ${inner}`);
      }
      at = stop;
    } else {
      throw new Error(`${where}: wire type ${wire} of field ${field}`);
    }
  }
  if (at > end) throw new Error(`${where}: the last field runs past the end`);
}

// --- the model: what a viewer resolves ---

const key = (n) => BigInt(n).toString();

function checkProfile(p, fault) {
  const strings = p.stringTable.strings;
  if (strings.length === 0 || strings[0] !== '') {
    fault(`string_table[0] is ${JSON.stringify(strings[0])}, not ""`);
  }
  const text = (index, what) => {
    const i = Number(index);
    if (!Number.isInteger(i) || i < 0 || i >= strings.length) {
      fault(`${what}: string index ${index} outside the table of ${strings.length}`);
      return '';
    }
    return strings[i];
  };
  const valueType = (vt, what) => `${text(vt.type, what + ' type')}/${text(vt.unit, what + ' unit')}`;

  const sampleTypes = p.sampleType.map((vt, i) => valueType(vt, `sample_type[${i}]`));
  if (sampleTypes.length === 0) fault('no sample types');
  sampleTypes.forEach((t, i) => {
    if (t.startsWith('/') || t.endsWith('/')) fault(`sample_type[${i}] is "${t}": a type and a unit are needed`);
  });

  const byId = (list, what) => {
    const map = new Map();
    list.forEach((item, i) => {
      const id = key(item.id);
      if (id === '0') fault(`${what}[${i}] has id 0`);
      if (map.has(id)) fault(`${what} id ${id} is used twice`);
      map.set(id, item);
    });
    return map;
  };
  const mappings = byId(p.mapping, 'mapping');
  const locations = byId(p.location, 'location');
  const functions = byId(p.function, 'function');

  const mappingList = p.mapping.map((m) => {
    if (BigInt(m.memoryStart) > BigInt(m.memoryLimit)) fault(`mapping ${key(m.id)} ends before it starts`);
    return { id: Number(m.id), file: text(m.filename, `mapping ${key(m.id)} filename`),
             buildId: text(m.buildId, `mapping ${key(m.id)} build id`), hasFunctions: !!m.hasFunctions };
  });
  const functionNames = new Set();
  for (const f of p.function) {
    const name = text(f.name, `function ${key(f.id)} name`);
    text(f.systemName, `function ${key(f.id)} system name`);
    text(f.filename, `function ${key(f.id)} filename`);
    if (name) functionNames.add(name);
  }
  let named = 0;
  for (const loc of p.location) {
    const id = key(loc.id);
    const mapping = mappings.get(key(loc.mappingId));
    if (key(loc.mappingId) !== '0' && !mapping) fault(`location ${id}: no mapping ${key(loc.mappingId)}`);
    if (mapping && BigInt(mapping.memoryLimit) > 0n &&
        (BigInt(loc.address) < BigInt(mapping.memoryStart) || BigInt(loc.address) >= BigInt(mapping.memoryLimit))) {
      fault(`location ${id}: address ${BigInt(loc.address).toString(16)} outside mapping ${key(mapping.id)}`);
    }
    if (key(loc.address) === '0' && loc.line.length === 0) fault(`location ${id} has neither an address nor a line`);
    for (const line of loc.line) {
      if (!functions.has(key(line.functionId))) fault(`location ${id}: no function ${key(line.functionId)}`);
    }
    if (loc.line.length) named++;
  }

  const totals = sampleTypes.map(() => 0n);
  p.sample.forEach((s, i) => {
    if (s.value.length !== sampleTypes.length) {
      fault(`sample ${i} has ${s.value.length} values for ${sampleTypes.length} sample types`);
    }
    s.value.forEach((v, j) => { if (j < totals.length) totals[j] += BigInt(v); });
    for (const loc of s.locationId) {
      if (!locations.has(key(loc))) fault(`sample ${i}: no location ${key(loc)}`);
    }
    for (const label of s.label) {
      text(label.key, `sample ${i} label key`);
      text(label.str, `sample ${i} label text`);
      text(label.numUnit, `sample ${i} label unit`);
      if (Number(label.str) !== 0 && BigInt(label.num) !== 0n) fault(`sample ${i}: a label with both a text and a number`);
    }
  });

  let shown = sampleTypes[sampleTypes.length - 1] || '';
  if (Number(p.defaultSampleType) !== 0) {
    const wanted = text(p.defaultSampleType, 'default_sample_type');
    shown = sampleTypes.find((t) => t.split('/')[0] === wanted);
    if (!shown) fault(`default_sample_type "${wanted}" is none of ${sampleTypes.join(', ')}`);
  }
  return {
    sampleTypes, shownType: shown || '',
    periodType: p.periodType ? valueType(p.periodType, 'period_type') : '',
    period: Number(p.period), timeNanos: Number(p.timeNanos), durationNanos: Number(p.durationNanos),
    comments: p.comment.map((c, i) => text(c, `comment[${i}]`)),
    samples: p.sample.length, totals: totals.map(Number),
    locations: p.location.length, namedLocations: named,
    functions: p.function.length, functionNames: [...functionNames].sort(),
    mappings: mappingList,
  };
}

function read(bytes, Profile, fault) {
  if (bytes.length === 0) throw new Error('empty input');
  const raw = bytes[0] === 0x1f && bytes[1] === 0x8b ? zlib.gunzipSync(bytes) : bytes;
  if (raw.length === 0) throw new Error('empty profile');
  checkWire(raw, 0, raw.length, 'Profile', 'profile');
  return checkProfile(Profile.decode(new Uint8Array(raw.buffer, raw.byteOffset, raw.length)), fault);
}

async function main() {
  const sources = process.argv.slice(2);
  if (sources.length === 0) {
    console.error('usage: check-profile.cjs SOURCE...   (a file or an http:// URL)');
    process.exit(2);
  }
  const { Profile } = loadDecoder();
  let bad = 0;
  for (const source of sources) {
    const faults = [];
    const fault = (text) => faults.push(text);
    let summary = null;
    try {
      const bytes = await readSource(source);
      summary = read(bytes, Profile, fault);
    } catch (e) {
      faults.push(e.message);
    }
    if (faults.length) {
      bad++;
      console.error(`check-profile: ${source}: ${faults.length} faults`);
      for (const f of faults.slice(0, 20)) console.error(`  ${f}`);
    } else {
      console.log(JSON.stringify({ source, ...summary }));
    }
  }
  // Not process.exit: a pipe takes stdout asynchronously, and exiting now would cut long lines.
  process.exitCode = bad ? 1 : 0;
}

main();
