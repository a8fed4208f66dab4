// Writes tables with Parquet writers nobody here wrote, for our reader to read:
// DuckDB, hyparquet-writer and parquet-wasm (the Rust Arrow writer), each with
// the settings that change what lands in the file (dictionary or plain pages,
// page versions 1 and 2, one or several row groups and pages, every codec the
// writer has).
// node write_tables.mjs DIR: for every DIR/NAME.expect.json
// ({fields: [{name, kind, optional}], rows, columns: {name: [values]}}, doubles
// as the hex of their bits, 64-bit integers as decimal texts, absent values
// null) writes DIR/NAME.VARIANT.parquet for each variant below and prints one
// line per file. Exits 1 when a writer fails.
import { readFileSync, readdirSync, writeFileSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { gzipSync, brotliCompressSync, constants } from 'node:zlib';
import { DuckDBInstance } from '@duckdb/node-api';
import { parquetWriteBuffer } from 'hyparquet-writer';
import { parquetMetadata } from 'hyparquet';
import {
  Bool, Field, Float64, Int32, Int64, RecordBatch, Schema, Struct, Table, Uint8, Utf8, makeData, tableToIPC,
  vectorFromArray,
} from 'apache-arrow';
import * as parquetWasm from 'parquet-wasm/node';

const dir = process.argv[2];

function fromHex(hex) {
  const view = new DataView(new ArrayBuffer(8));
  view.setBigUint64(0, BigInt('0x' + hex), true);
  return view.getFloat64(0, true);
}
// The column's values as JavaScript values: numbers, bigints, booleans, texts or null.
function values(expect, field) {
  return expect.columns[field.name].map(v => {
    if (v === null) return null;
    if (field.kind === 'double') return fromHex(v);
    if (field.kind === 'int64') return BigInt(v);
    return v;
  });
}

// DuckDB: a table with NOT NULL on the required columns, filled through the
// appender (exact doubles, NaN and infinities included), copied to Parquet.
const duckTypes = { text: 'VARCHAR', double: 'DOUBLE', int32: 'INTEGER', uint8: 'UTINYINT', int64: 'BIGINT', boolean: 'BOOLEAN' };
const db = await DuckDBInstance.create(':memory:');
const con = await db.connect();
async function duckdb(expect, path, options) {
  const quote = n => `"${n.replaceAll('"', '""')}"`;
  await con.run('DROP TABLE IF EXISTS t');
  await con.run(`CREATE TABLE t (${expect.fields.map(f => `${quote(f.name)} ${duckTypes[f.kind]}${f.optional ? '' : ' NOT NULL'}`).join(', ')})`);
  const appender = await con.createAppender('t');
  const columns = expect.fields.map(f => values(expect, f));
  const append = {
    text: v => appender.appendVarchar(v), double: v => appender.appendDouble(v), int32: v => appender.appendInteger(v),
    uint8: v => appender.appendUTinyInt(v), int64: v => appender.appendBigInt(v), boolean: v => appender.appendBoolean(v),
  };
  for (let i = 0; i < expect.rows; ++i) {
    expect.fields.forEach((f, c) => (columns[c][i] === null ? appender.appendNull() : append[f.kind](columns[c][i])));
    appender.endRow();
  }
  appender.closeSync();
  await con.run(`COPY t TO '${path.replaceAll("'", "''")}' (FORMAT parquet, ${options})`);
}

// hyparquet-writer: version-2 data pages; `encoding` forces dictionary or
// plain pages, none lets the writer choose per column.
const hyparquetSchema = {
  text: { type: 'BYTE_ARRAY', converted_type: 'UTF8', logical_type: { type: 'STRING' } },
  double: { type: 'DOUBLE' },
  int32: { type: 'INT32' },
  // Its INTEGER annotation would carry the bit width as a 32-bit field, which
  // thrift readers refuse: the converted type alone says UInt8.
  uint8: { type: 'INT32', converted_type: 'UINT_8' },
  int64: { type: 'INT64' },
  boolean: { type: 'BOOLEAN' },
};
function hyparquet(expect, path, { encoding, codec, rowGroupSize, pageSize }) {
  const schema = [{ name: 'root', num_children: expect.fields.length }];
  for (const f of expect.fields)
    schema.push({ name: f.name, repetition_type: f.optional ? 'OPTIONAL' : 'REQUIRED', ...hyparquetSchema[f.kind] });
  const columnData = expect.fields.map(f => ({
    name: f.name, data: values(expect, f), encoding: f.kind === 'boolean' ? undefined : encoding,
  }));
  const compressors = {
    GZIP: b => new Uint8Array(gzipSync(b)),
    BROTLI: b => new Uint8Array(brotliCompressSync(b, { params: { [constants.BROTLI_PARAM_QUALITY]: 5 } })),
  };
  writeFileSync(path, new Uint8Array(parquetWriteBuffer({
    schema, columnData, codec, compressors, rowGroupSize: rowGroupSize ?? expect.rows + 1, pageSize,
  })));
}

// parquet-wasm, the Rust Arrow writer, from an Arrow table of the same fields.
const arrowTypes = { text: () => new Utf8(), double: () => new Float64(), int32: () => new Int32(), uint8: () => new Uint8(), int64: () => new Int64(), boolean: () => new Bool() };
function arrow(expect, path, { version, dictionary, compression, rowGroupSize, pageBytes }) {
  const fields = expect.fields.map(f => new Field(f.name, arrowTypes[f.kind](), f.optional));
  const schema = new Schema(fields);
  const children = expect.fields.map((f, c) => vectorFromArray(values(expect, f), fields[c].type).data[0]);
  const batch = new RecordBatch(schema, makeData({ type: new Struct(fields), length: expect.rows, nullCount: 0, children }));
  let props = new parquetWasm.WriterPropertiesBuilder()
    .setWriterVersion(version)
    .setCompression(compression)
    .setDictionaryEnabled(dictionary);
  if (rowGroupSize) props = props.setMaxRowGroupSize(rowGroupSize);
  if (pageBytes) props = props.setDataPageSizeLimit(pageBytes);
  const ipc = tableToIPC(new Table(schema, [batch]), 'stream');
  writeFileSync(path, parquetWasm.writeParquet(parquetWasm.Table.fromIPCStream(ipc), props.build()));
}

const { V1, V2 } = parquetWasm.WriterVersion;
const C = parquetWasm.Compression;
// Several row groups need more than 2048 rows from DuckDB (it cuts at whole
// vectors, 2200 rows with a small row-group size in two) and more than 1000
// from the others.
// Each variant with what its file must show in the footer: the codec, whether
// its pages are dictionary-encoded (null: the writer chooses per column) and
// whether the rows are split into several row groups.
const variants = {
  duckdb_v1_groups: [(e, p) => duckdb(e, p, 'COMPRESSION uncompressed, ROW_GROUP_SIZE 100'), 'UNCOMPRESSED', null, true],
  duckdb_v1_plain_snappy: [(e, p) => duckdb(e, p, 'COMPRESSION snappy, DICTIONARY_SIZE_LIMIT 0'), 'SNAPPY', false, false],
  duckdb_v2_zstd: [(e, p) => duckdb(e, p, 'COMPRESSION zstd, PARQUET_VERSION v2'), 'ZSTD', null, false],
  duckdb_v2_plain_gzip: [(e, p) => duckdb(e, p, 'COMPRESSION gzip, PARQUET_VERSION v2, DICTIONARY_SIZE_LIMIT 0'), 'GZIP', false, false],
  duckdb_brotli: [(e, p) => duckdb(e, p, 'COMPRESSION brotli'), 'BROTLI', null, false],
  duckdb_lz4_raw_groups: [(e, p) => duckdb(e, p, 'COMPRESSION lz4_raw, ROW_GROUP_SIZE 100'), 'LZ4_RAW', null, true],
  hyparquet_dict_snappy_groups: [(e, p) => hyparquet(e, p, { encoding: 'RLE_DICTIONARY', codec: 'SNAPPY', rowGroupSize: 1000, pageSize: 4096 }), 'SNAPPY', true, true],
  hyparquet_auto_uncompressed: [(e, p) => hyparquet(e, p, { codec: 'UNCOMPRESSED' }), 'UNCOMPRESSED', null, false],
  hyparquet_plain_gzip: [(e, p) => hyparquet(e, p, { encoding: 'PLAIN', codec: 'GZIP', pageSize: 4096 }), 'GZIP', false, false],
  hyparquet_dict_brotli: [(e, p) => hyparquet(e, p, { encoding: 'RLE_DICTIONARY', codec: 'BROTLI' }), 'BROTLI', true, false],
  arrow_v1_dict_lz4_groups: [(e, p) => arrow(e, p, { version: V1, dictionary: true, compression: C.LZ4, rowGroupSize: 1000, pageBytes: 1024 }), 'LZ4', true, true],
  arrow_v1_plain_uncompressed: [(e, p) => arrow(e, p, { version: V1, dictionary: false, compression: C.UNCOMPRESSED }), 'UNCOMPRESSED', false, false],
  arrow_v1_dict_gzip: [(e, p) => arrow(e, p, { version: V1, dictionary: true, compression: C.GZIP }), 'GZIP', true, false],
  arrow_v2_dict_zstd_groups: [(e, p) => arrow(e, p, { version: V2, dictionary: true, compression: C.ZSTD, rowGroupSize: 1000, pageBytes: 1024 }), 'ZSTD', true, true],
  arrow_v2_plain_snappy: [(e, p) => arrow(e, p, { version: V2, dictionary: false, compression: C.SNAPPY }), 'SNAPPY', false, false],
  arrow_v2_dict_brotli: [(e, p) => arrow(e, p, { version: V2, dictionary: true, compression: C.BROTLI }), 'BROTLI', true, false],
  arrow_v2_plain_lz4_raw: [(e, p) => arrow(e, p, { version: V2, dictionary: false, compression: C.LZ4_RAW, pageBytes: 1024 }), 'LZ4_RAW', false, false],
};

// What the footer says of a written file, against what its variant promises.
function footerMismatch(path, codec, dictionary, groups) {
  const bytes = readFileSync(path);
  const meta = parquetMetadata(bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.length));
  const chunks = meta.row_groups.flatMap(g => g.columns.map(c => c.meta_data));
  if (chunks.some(c => c.codec !== codec)) return `codecs ${[...new Set(chunks.map(c => c.codec))]}`;
  const dictionaries = chunks.filter(c => c.encodings.some(e => e.endsWith('DICTIONARY'))).length;
  if (dictionary === true && dictionaries < chunks.length / 2) return `${dictionaries} of ${chunks.length} chunks in dictionaries`;
  if (dictionary === false && dictionaries > 0) return `${dictionaries} chunks in dictionaries`;
  if (groups !== meta.row_groups.length > 1) return `${meta.row_groups.length} row groups`;
  return null;
}

let failures = 0;
for (const file of readdirSync(dir).filter(f => f.endsWith('.expect.json')).sort()) {
  const name = file.slice(0, -'.expect.json'.length);
  const expect = JSON.parse(readFileSync(join(dir, file), 'utf8'));
  for (const [variant, [write, codec, dictionary, groups]] of Object.entries(variants)) {
    const path = join(dir, `${name}.${variant}.parquet`);
    try {
      await write(expect, path);
      const mismatch = footerMismatch(path, codec, dictionary, groups);
      if (mismatch) throw new Error(`the file is not what its name says: ${mismatch}`);
      console.log(`${name}.${variant}.parquet`);
    } catch (e) {
      console.error(`FAILED ${name}.${variant}: ${e.stack ?? e}`);
      rmSync(path, { force: true });
      ++failures;
    }
  }
}
process.exit(failures ? 1 : 0);
