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
import { parquetHeader } from 'hyparquet/src/column.js';
import { tableFromIPC, RecordBatchReader, Type } from 'apache-arrow';
import * as parquetWasm from 'parquet-wasm/node';
import { ByteBuffer } from 'flatbuffers';
import { Message } from 'apache-arrow/fb/message';
import { MessageHeader } from 'apache-arrow/fb/message-header';
import { Schema as FbSchema } from 'apache-arrow/fb/schema';
import { Type as FbType } from 'apache-arrow/fb/type';
import { Int as FbInt } from 'apache-arrow/fb/int';
import { FloatingPoint as FbFloatingPoint } from 'apache-arrow/fb/floating-point';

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

// The ARROW:schema entry walked table by table with apache-arrow's generated
// FlatBuffer classes: the fields its schema reader leaves unread for flat
// columns (children, dictionary, metadata, the message's own fields) as well.
const fbTypes = { text: FbType.Utf8, double: FbType.FloatingPoint, int32: FbType.Int, uint8: FbType.Int, int64: FbType.Int, boolean: FbType.Bool };
const intTypes = { int32: [32, true], uint8: [8, false], int64: [64, true] };
function checkArrowMessage(file, bytes, expect) {
  const what = `ARROW:schema ${file}`;
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.length);
  check(bytes.length >= 8 && view.getUint32(0, true) === 0xffffffff && view.getUint32(4, true) === bytes.length - 8 &&
        bytes.length % 8 === 0, `${what}: prefix ${bytes.length >= 8 ? [view.getUint32(0, true), view.getUint32(4, true)] : []} of ${bytes.length} bytes`);
  const message = Message.getRootAsMessage(new ByteBuffer(bytes.subarray(8)));
  check(message.version() === 4 && message.headerType() === MessageHeader.Schema && message.bodyLength() === 0n &&
        message.customMetadataLength() === 0, `${what}: message ${message.version()} ${message.headerType()} ${message.bodyLength()}`);
  const schema = message.header(new FbSchema());
  check(schema.endianness() === 0 && schema.customMetadataLength() === 0 && schema.featuresLength() === 0 &&
        schema.fieldsLength() === expect.fields.length, `${what}: schema of ${schema.fieldsLength()} fields`);
  for (let i = 0; i < Math.min(schema.fieldsLength(), expect.fields.length); ++i) {
    const f = schema.fields(i), want = expect.fields[i];
    let ok = f.name() === want.name && f.nullable() === want.optional && f.typeType() === fbTypes[want.kind] &&
             f.dictionary() === null && f.childrenLength() === 0 && f.customMetadataLength() === 0;
    if (ok && intTypes[want.kind]) {
      const t = f.type(new FbInt());
      ok = t.bitWidth() === intTypes[want.kind][0] && t.isSigned() === intTypes[want.kind][1];
    }
    if (ok && want.kind === 'double') ok = f.type(new FbFloatingPoint()).precision() === 2;
    check(ok, `${what}: field ${i} ${f.name()} nullable ${f.nullable()} type ${f.typeType()} children ${f.childrenLength()}`);
  }
}

// Our writer cuts each column chunk into data pages of 65,536 rows, the last
// taking the rest, so that no reader needs a page buffer of a whole column:
// the page headers, read by hyparquet, say so.
const pageRows = 65536;
function checkPages(file, bytes, meta) {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.length);
  for (const group of meta.row_groups) {
    const rows = Number(group.num_rows);
    const want = [];
    for (let left = rows; want.length === 0 || left > 0; left -= pageRows) want.push(Math.min(left, pageRows));
    for (const chunk of group.columns) {
      const start = Number(chunk.meta_data.data_page_offset), end = start + Number(chunk.meta_data.total_compressed_size);
      const reader = { view, offset: start };
      const got = [];
      while (reader.offset < end && got.length <= want.length) {
        const header = parquetHeader(reader);
        got.push(header.data_page_header?.num_values);
        reader.offset += header.compressed_page_size;
      }
      check(JSON.stringify(got) === JSON.stringify(want) && reader.offset === end,
            `${file} ${chunk.meta_data.path_in_schema}: pages of ${got} values where ${want} (${reader.offset - end} bytes past its chunk)`);
    }
  }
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
  checkPages(file, bytes, meta);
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
    checkArrowMessage(file, Buffer.from(entry.value, 'base64'), expect);
    const reader = RecordBatchReader.from(Buffer.from(entry.value, 'base64'));
    reader.open();
    check(reader.schema.fields.length === expect.fields.length &&
          reader.schema.fields.every((f, i) => sameArrowField(f, expect.fields[i])), `ARROW:schema ${file} ${reader.schema}`);
  }
}
console.log(`${files.length} Parquet files checked by DuckDB, hyparquet, parquet-wasm and apache-arrow: ${failures} mismatches`);
process.exit(failures === 0 && files.length > 0 ? 0 : 1);
