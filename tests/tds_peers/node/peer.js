// Drives tedious from a JSON plan on stdin and prints one JSON result on stdout.
// Plan: {config: <tedious config>, steps: [{sql, params?, batch?} | {bulk: {table, options, columns, rows}}]}
// Tagged values: {"$date": iso, "$ns": extra nanoseconds}, {"$buf": hex}, {"$bigint": "..."}.
'use strict';
const { Connection, Request, TYPES } = require('tedious');
const fs = require('fs');

function decode(v) {
  if (v === null || typeof v !== 'object') return v;
  if ('$date' in v) {
    const d = new Date(v.$date);
    if (v.$ns) d.nanosecondDelta = v.$ns;
    return d;
  }
  if ('$buf' in v) return Buffer.from(v.$buf, 'hex');
  if ('$bigint' in v) return BigInt(v.$bigint);
  return v;
}

function encode(v) {
  if (v instanceof Date) return { $date: v.toISOString(), $ns: v.nanosecondDelta || 0 };
  if (Buffer.isBuffer(v)) return { $buf: v.toString('hex') };
  if (typeof v === 'bigint') return { $bigint: v.toString() };
  return v;
}

function maxed(options) {
  // JSON has no Infinity: "max" stands for a (max) length
  return options.length === 'max' ? { ...options, length: Infinity } : options;
}

function run(conn, step) {
  return new Promise((resolve) => {
    if (step.bulk) {
      const b = step.bulk;
      const bulk = conn.newBulkLoad(b.table, b.options || {}, (err, rowCount) => {
        resolve({ error: err ? { message: err.message, number: err.number } : null, rowCount });
      });
      for (const c of b.columns) bulk.addColumn(c.name, TYPES[c.type], maxed(c.options || {}));
      conn.execBulkLoad(bulk, b.rows.map((r) => r.map(decode)));
      return;
    }
    const rows = [];
    let metadata = null;
    const req = new Request(step.sql, (err, rowCount) => {
      resolve({ error: err ? { message: err.message, number: err.number, state: err.state } : null, rowCount, rows,
                metadata });
    });
    req.on('columnMetadata', (cols) => {
      metadata = cols.map((c) => ({ name: c.colName, flags: c.flags, type: c.type.name, precision: c.precision,
                                    scale: c.scale, dataLength: c.dataLength }));
    });
    req.on('row', (columns) => rows.push(columns.map((c) => encode(c.value))));
    for (const p of step.params || []) req.addParameter(p.name, TYPES[p.type], decode(p.value), maxed(p.options || {}));
    if (step.batch) conn.execSqlBatch(req); else conn.execSql(req);
  });
}

async function main() {
  const plan = JSON.parse(fs.readFileSync(0, 'utf8'));
  const cfg = plan.config;
  if (cfg.options && cfg.options.caFile) {
    cfg.options.cryptoCredentialsDetails = { ca: fs.readFileSync(cfg.options.caFile) };
    delete cfg.options.caFile;
  }
  const conn = new Connection(cfg);
  if (process.env.QV_TEDIOUS_DEBUG) conn.on('debug', (m) => process.stderr.write(m + '\n'));
  const result = { connected: false, connectError: null, steps: [] };
  await new Promise((resolve) => {
    conn.on('connect', (err) => {
      if (err) result.connectError = { message: err.message, code: err.code };
      else result.connected = true;
      resolve();
    });
    conn.on('error', (err) => { result.connectError = { message: err.message, code: err.code }; resolve(); });
    conn.connect();
  });
  if (result.connected) {
    for (const step of plan.steps || []) result.steps.push(await run(conn, step));
    conn.close();
  }
  process.stdout.write(JSON.stringify(result));
}

main().catch((e) => { process.stdout.write(JSON.stringify({ fatal: String(e && e.stack || e) })); });
