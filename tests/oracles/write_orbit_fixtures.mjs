// Writes orbit Parquet files with writers other than ours into
// tests/orbit_files/fixtures: DuckDB (ZSTD, version-2 pages, columns in an order
// of their own) and parquet-wasm (LZ4, dictionaries, rows split into groups).
// Both hold the same three orbits; tests/orbit_files/fixtures_test.cpp checks
// what our reader makes of them. Run once by hand after `npm ci`; the output is
// committed.
import { mkdirSync, writeFileSync, readFileSync, rmSync } from 'node:fs';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { DuckDBInstance } from '@duckdb/node-api';
import { tableToIPC, Float64, Utf8, Uint8, Table, vectorFromArray } from 'apache-arrow';
import * as parquetWasm from 'parquet-wasm/node';

const here = dirname(fileURLToPath(import.meta.url));
const out = join(here, '..', 'orbit_files', 'fixtures');
mkdirSync(out, { recursive: true });

// Three Cartesian orbits: a 6x6 covariance with photometry, a 9x9 with Marsden
// coefficients and a DT carrier (cov_dim 19), and a bare UTC orbit about an asteroid.
const cov = [];
for (let i = 0; i < 9; ++i) for (let j = 0; j <= i; ++j) cov.push(`cov_${i}${j}`);
const rows = [0, 1, 2].map(r => {
  const row = {
    orbit_id: `orb${r}`, object_id: r === 1 ? null : `obj ${r}`, t: 60000.5 + r, time_scale: r === 2 ? 'UTC' : 'TDB',
    x: 1 + r, y: 0.5, z: -0.25, vx: 0.001, vy: 0.0125, vz: -0.002, frame: r === 1 ? 'EclipticJ2000' : 'ICRF',
    origin: r === 2 ? 'Asteroid(433)' : 'Sun', cov_dim: [6, 19, null][r],
  };
  cov.forEach((name, k) => {
    const i = Number(name[4]);
    row[name] = r === 2 || (r === 0 && i > 5) ? null : (Number(name[4]) === Number(name[5]) ? 1e-8 * (k + 1) : 1e-12 * k);
  });
  row.covariance_representation = r === 2 ? null : 'cartesian';
  row.a1 = r === 1 ? 1e-9 : null;
  row.a2 = r === 1 ? -2e-10 : null;
  row.phot_system = r === 0 ? 'hg' : null;
  row.h_mag = r === 0 ? 0 : null;
  row.slope1 = r === 0 ? 0.15 : null;
  for (let k = 0; k < 6; ++k) row[`wcs_dt_${k}`] = r === 1 ? 1e-11 * (k + 1) : null;
  return row;
});
const names = Object.keys(rows[0]);
const kind = n => (['orbit_id', 'object_id', 'time_scale', 'frame', 'origin', 'covariance_representation', 'phot_system'].includes(n)
  ? 'VARCHAR' : n === 'cov_dim' ? 'UTINYINT' : 'DOUBLE');
writeFileSync(join(out, 'orbits.json'), JSON.stringify(rows, null, 1) + '\n');

// DuckDB, columns reversed: the reader goes by name.
const db = await DuckDBInstance.create(':memory:');
const con = await db.connect();
const literal = (v, type) => (v === null ? `NULL::${type}` : type === 'VARCHAR' ? `'${v}'` : `${v}::${type}`);
const reversed = [...names].reverse();
const values = rows.map((row, r) => `(${reversed.map(n => literal(row[n], kind(n))).join(', ')}, ${r})`);
const select = reversed.map((n, k) => `col${k} AS ${n}`).join(', ');
await con.run(`CREATE TABLE t AS SELECT ${select} FROM (VALUES ${values.join(', ')}) ORDER BY col${reversed.length}`);
const tmp = join(out, 'tmp.parquet');
await con.run(`COPY t TO '${tmp}' (FORMAT parquet, COMPRESSION zstd, PARQUET_VERSION v2)`);
writeFileSync(join(out, 'duckdb_orbits.parquet'), readFileSync(tmp));
rmSync(tmp);

// parquet-wasm from an Arrow table in the writer's column order.
const columns = {};
for (const n of names) {
  const type = kind(n) === 'VARCHAR' ? new Utf8() : kind(n) === 'UTINYINT' ? new Uint8() : new Float64();
  columns[n] = vectorFromArray(rows.map(row => row[n]), type);
}
const props = new parquetWasm.WriterPropertiesBuilder()
  .setCompression(parquetWasm.Compression.LZ4)
  .setDictionaryEnabled(true)
  .setMaxRowGroupSize(2)
  .build();
writeFileSync(join(out, 'parquet_wasm_orbits.parquet'),
  parquetWasm.writeParquet(parquetWasm.Table.fromIPCStream(tableToIPC(new Table(columns), 'stream')), props));
console.log(`orbit fixtures written to ${out}`);
