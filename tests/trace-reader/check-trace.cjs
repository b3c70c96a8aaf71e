#!/usr/bin/env node
// Reads an execution trace (Trace Event JSON) with @tracerbench/trace-model, a strict reader
// written apart from ours, and prints one JSON line saying what a viewer would show: the trace's
// bounds, and for every thread its name, bounds, how many events and requests it holds, when its
// first and last request began, and the losses marked on it. A document the reader refuses is a
// fault: the reason goes to stderr and the exit status is 1.
//
//   node check-trace.cjs SOURCE    SOURCE: a file, or an http:// URL fetched with one GET
//
// trace-model comes from the folder scripts/install-deps fills (KV_TRACE_READER_DIR overrides).
'use strict';

const path = require('path');

const { requireInstalled, readSource } = require(path.join(__dirname, '..', 'reader-support.cjs'));

function summarize(model) {
  const threads = [];
  for (const proc of model.processes) {
    for (const thread of proc.threads) {
      const requests = thread.events.filter((e) => e.name === 'request' && e.isComplete());
      const starts = requests.map((e) => e.start);
      threads.push({
        id: thread.id,
        name: thread.name,
        start: thread.start,
        end: thread.end,
        events: thread.events.length,
        requests: requests.length,
        firstRequest: starts.length ? Math.min(...starts) : null,
        lastRequest: starts.length ? Math.max(...starts) : null,
        badRequests: requests.filter((e) => typeof e.getStringArg('method') !== 'string' ||
                                            typeof e.getStringArg('path') !== 'string' ||
                                            typeof e.getNumberArg('status') !== 'number' ||
                                            typeof e.getNumberArg('bytes_in') !== 'number' ||
                                            typeof e.getNumberArg('bytes_out') !== 'number').length,
        dropped: thread.events.filter((e) => e.name === 'events dropped')
          .map((e) => ({ ts: e.start, count: e.getNumberArg('count') })),
      });
    }
  }
  return { start: model.start, end: model.end, processes: model.processes.map((p) => p.name), threads };
}

async function main() {
  const source = process.argv[2];
  if (!source) {
    console.error('usage: check-trace.cjs SOURCE');
    process.exit(2);
  }
  const { buildModel } = requireInstalled('trace-reader', 'KV_TRACE_READER_DIR', '@tracerbench/trace-model');
  let bytes;
  try {
    bytes = await readSource(source);
  } catch (e) {
    console.error(`check-trace: ${source}: ${e.message}`);
    process.exit(2);
  }
  try {
    const model = buildModel(JSON.parse(bytes.toString('utf8')));
    console.log(JSON.stringify(summarize(model)));
  } catch (e) {
    console.error(`check-trace: ${source}: the reader refused the trace: ${e.stack || e}`);
    process.exit(1);
  }
}

main();
