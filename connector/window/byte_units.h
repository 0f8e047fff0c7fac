// Byte figures as the window writes them: one rule picks the unit for every
// size, amount and rate, so "52.4 of 209.7 MB" and a Recent jobs row of
// "209.7 MB" always agree.
#pragma once

#include <QString>

#include <cstdint>

namespace vx {

// Decimal units: bytes below 1000, KB below a million, MB above. Bytes and KB
// are whole numbers; MB keep one decimal.
enum class ByteUnit { bytes, kb, mb };

ByteUnit byte_unit(double bytes);

// `bytes` written as a number of `unit`: "850", "512", "3.4".
QString in_unit(double bytes, ByteUnit unit);

// A size as people read it: "200.0 MB", "512 KB", "999 bytes".
QString size_text(std::int64_t bytes);

// The amount moved out of the whole, both in the whole's unit: "4 of 10
// bytes", "52 of 512 KB", "52.4 of 209.7 MB".
QString amount_text(std::int64_t done, std::int64_t total);

// A rate: "850 bytes/s", "512 KB/s", "3.4 MB/s".
QString rate_text(double bytes_per_second);

}  // namespace vx
