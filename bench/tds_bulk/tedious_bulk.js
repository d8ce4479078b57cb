// tedious loading the same N rows as bench_bulk.cpp into table "bench"; prints {"seconds", "rows"}.
'use strict';
const { Connection, TYPES } = require('tedious');

const [port, rows, packetSize] = process.argv.slice(2).map(Number);
const start = process.hrtime.bigint();
const conn = new Connection({
  server: '127.0.0.1',
  authentication: { type: 'default', options: { userName: 'sa', password: 'Passw0rd!' } },
  options: { port, encrypt: false, database: 'master', packetSize, requestTimeout: 0, connectTimeout: 30000 },
});

function* generate() {
  const base = Date.UTC(2024, 0, 1);
  for (let i = 0; i < rows; i++) {
    yield [i, BigInt(i * 7), `name${i % 1000}`, (i % 1000000) / 10000, i * 0.5,
           new Date(base + (Math.floor(i / 86400) * 86400 + (i % 86400)) * 1000), i % 2 === 1, `c${i % 100}`];
  }
}

conn.on('connect', (err) => {
  if (err) { console.error(err.message); process.exit(1); }
  const bulk = conn.newBulkLoad('bench', {}, (e, count) => {
    if (e) { console.error(e.message); process.exit(1); }
    const seconds = Number(process.hrtime.bigint() - start) / 1e9;
    console.log(JSON.stringify({ seconds, rows: count }));
    conn.close();
  });
  bulk.addColumn('id', TYPES.Int, { nullable: false });
  bulk.addColumn('big', TYPES.BigInt, { nullable: false });
  bulk.addColumn('name', TYPES.NVarChar, { length: 20, nullable: true });
  bulk.addColumn('price', TYPES.Decimal, { precision: 18, scale: 4, nullable: true });
  bulk.addColumn('ratio', TYPES.Float, { nullable: true });
  bulk.addColumn('ts', TYPES.DateTime2, { scale: 7, nullable: true });
  bulk.addColumn('flag', TYPES.Bit, { nullable: true });
  bulk.addColumn('code', TYPES.NVarChar, { length: 10, nullable: true });
  conn.execBulkLoad(bulk, generate());
});
conn.connect();
