// Reads Parquet files that our writer produced with four readers nobody here
// wrote: DuckDB, hyparquet, parquet-wasm (through apache-arrow) and
// apache-arrow's own decoding of the ARROW:schema footer entry.
// node check_parquet.mjs DIR: every DIR/NAME.parquet beside DIR/NAME.expect.json
// ({fields: [{name, kind, optional}], rows, columns: {name: [values]}}, doubles
// as the hex of their bits, absent values null). Exits 1 on the first mismatch.
import { readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { DuckDBInstance } from '@duckdb/node-api';
import { parquetMetadata, parquetReadObjects } from 'hyparquet';
import { tableFromIPC, RecordBatchReader, Type } from 'apache-arrow';
import * as parquetWasm from 'parquet-wasm/node';

const dir = process.argv[2];
let failures = 0;
function check(ok, what) {
  if (!ok) {
    console.error(`MISMATCH ${what}`);
    ++failures;
  }
}

function bitsHex(v) {
  const view = new DataView(new ArrayBuffer(8));
  view.setFloat64(0, v, true);
  return view.getBigUint64(0, true).toString(16).padStart(16, '0');
}
function sameValue(kind, got, want) {
  if (want === null) return got === null || got === undefined;
  if (kind === 'double') {
    if (typeof got !== 'number') return false;
    const wantNaN = ((BigInt('0x' + want) >> 52n) & 0x7ffn) === 0x7ffn && (BigInt('0x' + want) & ((1n << 52n) - 1n)) !== 0n;
    return wantNaN ? Number.isNaN(got) : bitsHex(got) === want;
  }
  if (kind === 'int64') return typeof got === 'bigint' ? got === BigInt(want) : false;
  return got === want;
}
function compareRows(reader, file, expect, valueAt) {
  for (const field of expect.fields) {
    const want = expect.columns[field.name];
    for (let i = 0; i < expect.rows; ++i) {
      const got = valueAt(field.name, i);
      if (!sameValue(field.kind, got, want[i])) {
        check(false, `${reader} ${file} ${field.name}[${i}]: ${String(got)} where ${String(want[i])}`);
        return;
      }
    }
  }
}

const duckTypes = { text: 'VARCHAR', double: 'DOUBLE', int32: 'INTEGER', uint8: 'UTINYINT', int64: 'BIGINT', boolean: 'BOOLEAN' };
const arrowTypes = { text: Type.Utf8, double: Type.Float, int32: Type.Int, uint8: Type.Int, int64: Type.Int, boolean: Type.Bool };
const parquetTypes = { text: 'BYTE_ARRAY', double: 'DOUBLE', int32: 'INT32', uint8: 'INT32', int64: 'INT64', boolean: 'BOOLEAN' };
function sameArrowField(got, want) {
  if (got.name !== want.name || got.typeId !== arrowTypes[want.kind] || got.nullable !== want.optional) return false;
  if (want.kind === 'int32') return got.type.bitWidth === 32 && got.type.isSigned;
  if (want.kind === 'uint8') return got.type.bitWidth === 8 && !got.type.isSigned;
  if (want.kind === 'int64') return got.type.bitWidth === 64 && got.type.isSigned;
  if (want.kind === 'double') return got.type.precision === 2;
  return true;
}

const db = await DuckDBInstance.create(':memory:');
const con = await db.connect();
const files = readdirSync(dir).filter(f => f.endsWith('.parquet')).sort();
for (const file of files) {
  const path = join(dir, file);
  const expect = JSON.parse(readFileSync(path.replace(/\.parquet$/, '.expect.json'), 'utf8'));
  const bytes = readFileSync(path);
  const buffer = bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.length);

  // DuckDB
  const quoted = path.replaceAll("'", "''");
  const described = (await con.runAndReadAll(`DESCRIBE SELECT * FROM read_parquet('${quoted}')`)).getRows();
  check(JSON.stringify(described.map(r => [r[0], r[1]])) ===
        JSON.stringify(expect.fields.map(f => [f.name, duckTypes[f.kind]])), `duckdb ${file} schema ${JSON.stringify(described)}`);
  const duckRows = (await con.runAndReadAll(`SELECT * FROM read_parquet('${quoted}')`)).getRows();
  check(duckRows.length === expect.rows, `duckdb ${file} rows ${duckRows.length}`);
  const index = Object.fromEntries(expect.fields.map((f, i) => [f.name, i]));
  if (duckRows.length === expect.rows) compareRows('duckdb', file, expect, (name, i) => duckRows[i][index[name]]);

  // hyparquet
  const meta = parquetMetadata(buffer);
  const leaves = meta.schema.slice(1);
  check(leaves.length === expect.fields.length && leaves.every((s, i) => {
    const f = expect.fields[i];
    return s.name === f.name && s.type === parquetTypes[f.kind] &&
      s.repetition_type === (f.optional ? 'OPTIONAL' : 'REQUIRED') &&
      (f.kind !== 'uint8' || (s.converted_type === 'UINT_8' && s.logical_type?.bitWidth === 8 && !s.logical_type?.isSigned)) &&
      (f.kind !== 'text' || (s.converted_type === 'UTF8' && s.logical_type?.type === 'STRING'));
  }), `hyparquet ${file} schema ${JSON.stringify(leaves, (k, v) => (typeof v === 'bigint' ? String(v) : v))}`);
  const hyRows = await parquetReadObjects({ file: buffer });
  check(hyRows.length === expect.rows, `hyparquet ${file} rows ${hyRows.length}`);
  if (hyRows.length === expect.rows) compareRows('hyparquet', file, expect, (name, i) => hyRows[i][name]);

  // parquet-wasm to Arrow
  const table = tableFromIPC(parquetWasm.readParquet(bytes).intoIPCStream());
  check(table.schema.fields.length === expect.fields.length &&
        table.schema.fields.every((f, i) => sameArrowField(f, expect.fields[i])), `parquet-wasm ${file} schema ${table.schema}`);
  check(table.numRows === expect.rows, `parquet-wasm ${file} rows ${table.numRows}`);
  if (table.numRows === expect.rows) compareRows('parquet-wasm', file, expect, (name, i) => table.getChild(name).get(i));

  // The Arrow schema of the footer, decoded by apache-arrow
  const entry = meta.key_value_metadata?.find(kv => kv.key === 'ARROW:schema');
  check(entry !== undefined, `${file} has no ARROW:schema entry`);
  if (entry) {
    const reader = RecordBatchReader.from(Buffer.from(entry.value, 'base64'));
    reader.open();
    check(reader.schema.fields.length === expect.fields.length &&
          reader.schema.fields.every((f, i) => sameArrowField(f, expect.fields[i])), `ARROW:schema ${file} ${reader.schema}`);
  }
}
console.log(`${files.length} Parquet files checked by DuckDB, hyparquet, parquet-wasm and apache-arrow: ${failures} mismatches`);
process.exit(failures === 0 && files.length > 0 ? 0 : 1);
