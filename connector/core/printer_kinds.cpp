/*
 * Finds a kind by exact, case-sensitive comparison with the rows of PRINTER_KINDS, which have
 * static storage, so a returned row stays valid.
 */
#include "printer_kinds.h"

#include "errors.h"

namespace vx {

const PrinterKind* find_printer_kind(std::string_view name) {
  for (const PrinterKind& row : PRINTER_KINDS) {
    if (name == row.name) return &row;
  }
  return nullptr;
}

const PrinterKind& printer_kind(std::string_view name) {
  const PrinterKind* row = find_printer_kind(name);
  if (row == nullptr) throw PlainFailure("Connection record names no printer kind.");
  return *row;
}

}  // namespace vx
