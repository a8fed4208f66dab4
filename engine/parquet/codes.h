// Numeric codes of parquet.thrift shared by the writer and the reader.
#pragma once

#include <cstdint>

namespace korvanis::parquet::codes {

// `PageType`
constexpr std::int32_t kDataPage = 0, kDictionaryPage = 2, kDataPageV2 = 3;
// `FieldRepetitionType`
constexpr std::int32_t kRequired = 0, kOptional = 1;
// `Encoding`
constexpr std::int32_t kPlain = 0, kPlainDictionary = 2, kRle = 3, kDeltaBinaryPacked = 5,
                       kDeltaLengthByteArray = 6, kDeltaByteArray = 7, kRleDictionary = 8, kByteStreamSplit = 9;
// `ConvertedType`
constexpr std::int32_t kConvertedUtf8 = 0, kConvertedUint8 = 11;
// Members of the `LogicalType` union
constexpr int kLogicalString = 1, kLogicalInteger = 10;

}  // namespace korvanis::parquet::codes
