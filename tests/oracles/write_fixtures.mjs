// Writes the Parquet fixtures of tests/parquet/fixtures with writers other
// than ours, all holding the values listed in values.json there but
// duckdb_dictionary_runs (its values are a formula, given below). Run once by hand
// (node tests/oracles/write_fixtures.mjs) after `npm ci`; the output is committed.
import { mkdirSync, writeFileSync, readFileSync, rmSync } from 'node:fs';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { DuckDBInstance } from '@duckdb/node-api';
import { parquetWriteBuffer } from 'hyparquet-writer';
import { tableFromArrays, tableToIPC, Int32, Int64, Float64, Utf8, Bool, Field, Schema, makeVector, vectorFromArray, Table, makeData } from 'apache-arrow';
import * as parquetWasm from 'parquet-wasm/node';

const here = dirname(fileURLToPath(import.meta.url));
const out = join(here, '..', 'parquet', 'fixtures');
mkdirSync(out, { recursive: true });

const rows = 40;
const id = [], big = [], x = [], s = [], b = [];
for (let i = 0; i < rows; ++i) {
  id.push(i * 7 - 100);
  big.push(BigInt(i) * 1000000000000n - 5n);
  x.push([NaN, -0, Infinity, -Infinity, null][i] ?? (i === 5 ? null : i * 0.37 - 3.1));
  s.push(i % 5 === 0 ? null : `name-${i % 7}` + (i % 11 === 0 ? '\u00e9\u2713' : ''));
  b.push(i % 13 === 0 ? null : i % 3 === 0);
}

function bitsHex(v) {
  const view = new DataView(new ArrayBuffer(8));
  view.setFloat64(0, v, true);
  return view.getBigUint64(0, true).toString(16).padStart(16, '0');
}
const expected = JSON.stringify({
  rows,
  columns: {
    id, big: big.map(String), x: x.map(v => (v === null ? null : bitsHex(v))), s, b,
  },
}, null, 1);

function save(name, bytes) {
  writeFileSync(join(out, `${name}.parquet`), bytes);
}
writeFileSync(join(out, 'values.json'), expected + '\n');

// DuckDB, from the same values as SQL literals.
function literal(v, type) {
  if (v === null) return `NULL::${type}`;
  if (type === 'DOUBLE') {
    if (Number.isNaN(v)) return `'nan'::DOUBLE`;
    if (Object.is(v, -0)) return `'-0.0'::DOUBLE`;
    if (!Number.isFinite(v)) return `'${v > 0 ? 'inf' : '-inf'}'::DOUBLE`;
    return `'${v}'::DOUBLE`;
  }
  if (type === 'VARCHAR') return `'${v.replaceAll("'", "''")}'`;
  return `${v}::${type}`;
}
const values = [];
for (let i = 0; i < rows; ++i) {
  values.push(`(${[literal(id[i], 'INTEGER'), literal(big[i], 'BIGINT'), literal(x[i], 'DOUBLE'), literal(s[i], 'VARCHAR'),
    literal(b[i], 'BOOLEAN')].join(', ')}, ${i})`);
}
const db = await DuckDBInstance.create(':memory:');
const con = await db.connect();
await con.run(`CREATE TABLE t AS SELECT col0 AS id, col1 AS big, col2 AS x, col3 AS s, col4 AS b FROM (VALUES ${values.join(', ')}) ORDER BY col5`);
const tmp = join(out, 'tmp.parquet');
for (const [name, options] of [
  ['duckdb_v1_snappy', "COMPRESSION snappy"],
  ['duckdb_v2_zstd', "COMPRESSION zstd, PARQUET_VERSION v2"],
  ['duckdb_lz4_raw', "COMPRESSION lz4_raw"],
  ['duckdb_brotli', "COMPRESSION brotli"],
  ['duckdb_gzip', "COMPRESSION gzip, ROW_GROUP_SIZE 16"],
]) {
  await con.run(`COPY t TO '${tmp}' (FORMAT parquet, ${options})`);
  save(name, readFileSync(tmp));
}
rmSync(tmp);

// parquet-wasm: LZ4 in Hadoop framing, dictionaries, row groups of 16 rows.
const arrow = new Table({
  id: vectorFromArray(id, new Int32()),
  big: vectorFromArray(big, new Int64()),
  x: vectorFromArray(x, new Float64()),
  s: vectorFromArray(s, new Utf8()),
  b: vectorFromArray(b, new Bool()),
});
const props = new parquetWasm.WriterPropertiesBuilder()
  .setCompression(parquetWasm.Compression.LZ4)
  .setDictionaryEnabled(true)
  .setMaxRowGroupSize(16)
  .build();
save('parquet_wasm_lz4_dict', parquetWasm.writeParquet(parquetWasm.Table.fromIPCStream(tableToIPC(arrow, 'stream')), props));

// hyparquet-writer: version-2 pages with the DELTA encodings and BYTE_STREAM_SPLIT.
save('hyparquet_v2_delta', new Uint8Array(parquetWriteBuffer({
  codec: 'UNCOMPRESSED',
  columnData: [
    { name: 'id', data: Int32Array.from(id), type: 'INT32', nullable: false, encoding: 'DELTA_BINARY_PACKED' },
    { name: 'big', data: big, type: 'INT64', nullable: false, encoding: 'DELTA_BINARY_PACKED' },
    { name: 'x', data: x, type: 'DOUBLE', encoding: 'BYTE_STREAM_SPLIT' },
    { name: 's', data: s, type: 'STRING', encoding: 'DELTA_BYTE_ARRAY' },
    { name: 'b', data: b, type: 'BOOLEAN', encoding: 'RLE' },
  ],
})));
save('hyparquet_delta_length', new Uint8Array(parquetWriteBuffer({
  codec: 'SNAPPY',
  columnData: [
    { name: 'id', data: Int32Array.from(id), type: 'INT32', nullable: false, encoding: 'BYTE_STREAM_SPLIT' },
    { name: 'big', data: big, type: 'INT64', nullable: false },
    { name: 'x', data: x, type: 'DOUBLE' },
    { name: 's', data: s, type: 'STRING', encoding: 'DELTA_LENGTH_BYTE_ARRAY' },
    { name: 'b', data: b, type: 'BOOLEAN' },
  ],
})));
console.log(`fixtures written to ${out}`);

// DuckDB, dictionary pages of 300 entries whose indices come in runs of 12:
// RLE runs of 9-bit values, two bytes each. Row i holds k = 7 * floor(i / 12) - 1000
// and s = 'v' followed by floor(i / 12).
{
  const db = await DuckDBInstance.create(':memory:');
  const con = await db.connect();
  const tmp = join(out, 'tmp.parquet');
  await con.run(`COPY (SELECT (7 * (i // 12) - 1000)::INTEGER AS k, 'v' || (i // 12) AS s FROM range(3600) t(i) ORDER BY i)
                 TO '${tmp}' (FORMAT parquet, COMPRESSION uncompressed)`);
  const meta = await con.runAndReadAll(`SELECT path_in_schema, encodings FROM parquet_metadata('${tmp}')`);
  console.log('dictionary runs:', JSON.stringify(meta.getRowObjects()));
  save('duckdb_dictionary_runs', readFileSync(tmp));
  rmSync(tmp);
}
