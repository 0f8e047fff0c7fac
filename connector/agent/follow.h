// Following a printer whose address changed (the router handed it another
// one after a power cut): when the saved address has stopped answering for
// about a minute of status checks, one bounded search asks the home network
// where the printer that was paired is now, and a new address is taken only
// when the printer there proves it is the same one before any key or
// password reaches it. A printer that cannot prove it is only named, for the
// user to confirm with Connect.
//
// Only identity requests go out: multicast DNS and SSDP announcements, a
// ".local" name asked again, and OctoPrint's discovery description, which
// needs no login. Nothing moves, heats or prints.
//
// Thread-safety: a Follower and a FollowingGateway belong to the agent's
// thread; the free functions share nothing.
#pragma once

#include "texts/sentence.h"

#include "core/connection_record.h"
#include "core/status_line.h"
#include "gateways/discovery.h"
#include "gateways/gateway.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vx {

// "The printer moved to %1. Following it."
inline constexpr Sentence LINE_PRINTER_MOVED{SentenceId::agent_printer_moved};
// %1: the address of a printer of the kind that could not prove it is the
// paired one.
inline constexpr Sentence LINE_MOVE_CANDIDATE{SentenceId::agent_printer_move_candidate};

// Failed checks in a row before a search: about a minute of the poll's
// 15 s rhythm. One check that fails is a printer that dozed, not one that moved.
inline constexpr int FOLLOW_AFTER_FAILURES = 4;
// The least time between two searches, so that a printer switched off for
// the night costs a few multicast questions an hour, never a stream of them.
inline constexpr std::chrono::minutes FOLLOW_EVERY{5};

// What a search for the paired printer found.
struct MoveSearchResult {
  // The service address (as local_url gives it) of the printer that proved
  // it is the paired one, and its IPv4 address for the sentence.
  std::optional<std::string> moved_to;
  std::string shown;
  // Else the IPv4 address of a printer of the kind that answers but cannot
  // be confirmed as the paired one, if any.
  std::optional<std::string> candidate;
};

// Keeps in `record` what the printer at its address announces of itself
// (printer_identity, printer_name), read without any key: one announcement
// search for the record's kind. A printer that announces nothing leaves
// them absent; never fails.
void read_identity(ConnectionRecord& record);

// True when `found` proves it is the printer whose identity is `identity`
// without any key: OctoPrint by the UDN of its discovery description read
// from its own address (once; a description its SSDP answer already gave
// counts), Moonraker by the uuid its own announcement carries. Never fails.
bool proves_identity(const FoundPrinter& found, std::string_view identity);

// The one bounded search for the printer of `record`, away from its saved
// address: its ".local" name asked again first, then the announcements of
// its kind. Never fails (a stop of the calling thread ends it with
// StoppedError).
MoveSearchResult search_moved_printer(const ConnectionRecord& record);

using MoveSearch = std::function<MoveSearchResult(const ConnectionRecord& record)>;

struct FollowSeams {
  int after_failures = FOLLOW_AFTER_FAILURES;
  std::chrono::milliseconds every = FOLLOW_EVERY;
  // Empty: search_moved_printer.
  MoveSearch search = {};
  std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now;
};

// Counts the status checks that found nothing at the saved address and
// decides when a search runs.
class Follower {
 public:
  explicit Follower(FollowSeams seams = {});

  // After each status check of the loop (never during a job): the result
  // of a search when this check started one.
  std::optional<MoveSearchResult> after_check(const StatusCheck& check,
                                              const ConnectionRecord& record);

 private:
  FollowSeams seams_;
  int failures_ = 0;
  std::optional<std::chrono::steady_clock::time_point> searched_at_;
};

// The gateway the agent and its job runner hold for the whole run: it
// passes every call to the gateway for the printer's current address, which
// a move replaces between two cycles.
class FollowingGateway : public Gateway {
 public:
  explicit FollowingGateway(std::unique_ptr<Gateway> gateway) : gateway_(std::move(gateway)) {}
  void replace(std::unique_ptr<Gateway> gateway) { gateway_ = std::move(gateway); }

  StatusPair status() override { return gateway_->status(); }
  void confirm_file(const std::string& path, std::optional<std::int64_t> bytes) override {
    gateway_->confirm_file(path, bytes);
  }
  std::optional<std::int64_t> free_space() override { return gateway_->free_space(); }
  bool can_be_asked() const override { return gateway_->can_be_asked(); }
  std::optional<ListedFile> listed_upload(const std::string& name) override {
    return gateway_->listed_upload(name);
  }
  std::optional<std::string> printing_file() override { return gateway_->printing_file(); }
  std::optional<Json> telemetry() const override { return gateway_->telemetry(); }

 private:
  UploadReceipt do_upload(const std::filesystem::path& file, const std::string& name,
                          const SendingMark& sending) override {
    return gateway_->upload(file, name, sending);
  }
  std::optional<std::string> do_start(const std::string& path, const StartOptions& options,
                                      const SendingMark& sending) override {
    return gateway_->start(path, options, sending);
  }

  std::unique_ptr<Gateway> gateway_;
};

}  // namespace vx
