/*
 * Turns byte counts and rates into the window's wording. Each text function picks a unit once,
 * then uses it both to choose the wording and to scale the figures, so number and unit cannot
 * disagree.
 */
#include "byte_units.h"

#include "window_texts.h"

namespace vx {

namespace {

// The one of three forms, written for bytes, KB and MB, that fits `unit`.
QString form(ByteUnit unit, WindowText bytes, WindowText kb, WindowText mb) {
  switch (unit) {
    case ByteUnit::bytes:
      return bytes;
    case ByteUnit::kb:
      return kb;
    case ByteUnit::mb:
      return mb;
  }
  return mb;
}

}  // namespace

ByteUnit byte_unit(double bytes) {
  if (bytes < 1000) return ByteUnit::bytes;
  if (bytes < 1e6) return ByteUnit::kb;
  return ByteUnit::mb;
}

QString in_unit(double bytes, ByteUnit unit) {
  switch (unit) {
    case ByteUnit::bytes:
      return QString::number(static_cast<std::int64_t>(bytes));
    case ByteUnit::kb:
      // The cast drops the fraction: 999,999 bytes gives 999, where rounding would give 1000 KB
      // just below the switch to MB.
      return QString::number(static_cast<std::int64_t>(bytes / 1000));
    case ByteUnit::mb:
      break;
  }
  // Unlike the whole-number units, this rounds: 209,680,000 becomes 209.7.
  return QString::number(bytes / 1e6, 'f', 1);
}

QString size_text(std::int64_t bytes) {
  const auto figure = static_cast<double>(bytes);
  const ByteUnit unit = byte_unit(figure);
  return form(unit, texts::SIZE_BYTES, texts::SIZE_KB, texts::SIZE_MB).arg(in_unit(figure, unit));
}

QString amount_text(std::int64_t done, std::int64_t total) {
  // The total alone sets the unit, so a small start can read as zero: 40,000 of 209,700,000 gives
  // 0.0 and 209.7.
  const ByteUnit unit = byte_unit(static_cast<double>(total));
  return form(unit, texts::AMOUNT_BYTES, texts::AMOUNT_KB, texts::AMOUNT_MB)
      .arg(in_unit(static_cast<double>(done), unit), in_unit(static_cast<double>(total), unit));
}

QString rate_text(double bytes_per_second) {
  const ByteUnit unit = byte_unit(bytes_per_second);
  return form(unit, texts::RATE_BYTES, texts::RATE_KB, texts::RATE_MB)
      .arg(in_unit(bytes_per_second, unit));
}

}  // namespace vx
