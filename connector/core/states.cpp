/*
 * Translates between the state enums and the service's words through one constexpr table per enum.
 * wire_name looks up by value with name_of, job_kind_named and job_outcome_named look up by word
 * with named, and the assertions check the tables at compile time. Printer states are only written
 * here, so they have no lookup by word.
 */
#include "states.h"

#include <array>
#include <cstddef>
#include <utility>

namespace vx {
namespace {

template <typename E, std::size_t N>
using Names = std::array<std::pair<E, std::string_view>, N>;

constexpr Names<PrinterState, 4> PRINTER_STATE_NAMES{{
    {PrinterState::ready, "ready"},
    {PrinterState::busy, "busy"},
    {PrinterState::identified, "identified"},
    {PrinterState::error, "error"},
}};
constexpr Names<JobKind, 2> JOB_KIND_NAMES{{
    {JobKind::upload, "upload"},
    {JobKind::start, "start"},
}};
constexpr Names<JobOutcome, 3> JOB_OUTCOME_NAMES{{
    {JobOutcome::succeeded, "succeeded"},
    {JobOutcome::failed, "failed"},
    {JobOutcome::unknown, "unknown"},
}};

template <typename E, std::size_t N>
constexpr std::string_view name_of(const Names<E, N>& names, E value) {
  for (const auto& [named, name] : names) {
    if (named == value) return name;
  }
  return {};
}

template <typename E, std::size_t N>
constexpr std::optional<E> named(const Names<E, N>& names, std::string_view name) {
  for (const auto& [value, named] : names) {
    if (named == name) return value;
  }
  return std::nullopt;
}

// Each table names every value of its enum, in order.
template <typename E, std::size_t N>
constexpr bool complete(const Names<E, N>& names) {
  for (std::size_t i = 0; i < N; ++i) {
    // A forgotten row shifts the later ones: without busy, identified (2) would stand at index 1
    // and fail. An empty word is refused because it would make named match empty text.
    if (static_cast<std::size_t>(names[i].first) != i || names[i].second.empty()) return false;
  }
  return true;
}
// error is 3, so four rows are required. A value added after the last one must take its place in
// this assertion.
static_assert(complete(PRINTER_STATE_NAMES) &&
              PRINTER_STATE_NAMES.size() == static_cast<std::size_t>(PrinterState::error) + 1);
static_assert(complete(JOB_KIND_NAMES) &&
              JOB_KIND_NAMES.size() == static_cast<std::size_t>(JobKind::start) + 1);
static_assert(complete(JOB_OUTCOME_NAMES) &&
              JOB_OUTCOME_NAMES.size() == static_cast<std::size_t>(JobOutcome::unknown) + 1);

}  // namespace

// The view points at a string literal, so it outlives the call.
std::string_view wire_name(PrinterState state) {
  return name_of(PRINTER_STATE_NAMES, state);
}
std::string_view wire_name(JobKind kind) {
  return name_of(JOB_KIND_NAMES, kind);
}
std::string_view wire_name(JobOutcome outcome) {
  return name_of(JOB_OUTCOME_NAMES, outcome);
}

std::optional<JobKind> job_kind_named(std::string_view name) {
  return named(JOB_KIND_NAMES, name);
}
std::optional<JobOutcome> job_outcome_named(std::string_view name) {
  return named(JOB_OUTCOME_NAMES, name);
}

}  // namespace vx
