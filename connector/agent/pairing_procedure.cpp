#include "pairing_procedure.h"

#include "follow.h"

#include "saved_connection.h"

#include "core/addresses.h"
#include "core/errors.h"
#include "core/failure.h"
#include "core/http.h"
#include "core/pairing.h"
#include "core/platform.h"
#include "core/printer_kinds.h"
#include "core/random.h"
#include "core/settings.h"
#include "core/text.h"
#include "gateways/gateway.h"
#include "kobra/kobra_pairing.h"
#include "kobra/kobra_status.h"

#include <algorithm>

namespace vx {
namespace {

// The printer's LAN pairing and certificate pin, afresh: a kept pairing is
// replaced only with the user's consent, and its pin only by the certificate
// the user was shown.
void pair_lan(const ConnectionRecord& record, const std::filesystem::path& directory,
              const LogSink& progress, const LanConsent& lan) {
  progress({PAIRING_LAN, LineClass::working});
  kobra::pair_printer(record.url.value_or(""), directory, lan.certificate);
}

// A kind that is not in the table, including the "" used before the code is decoded, counts as
// having no LAN pairing.
bool lan_pairing(const std::string& kind) {
  const PrinterKind* row = find_printer_kind(kind);
  return row != nullptr && row->lan_pairing;
}

// The sentence for a failed pairing, by the failure's code and the stage it
// failed at.
std::string connection_sentence(const FailureInfo& failure, PairingStage stage,
                                const std::string& kind) {
  if (failure.http_status) {
    const long status = *failure.http_status;
    if (stage == PairingStage::pairing && status == 401) {
      return CODE_EXPIRED;
    }
    if (stage == PairingStage::printer && (status == 401 || status == 403)) {
      return PRINTER_REJECTED_ACCESS;
    }
    return fill(stage == PairingStage::pairing ? SERVICE_RETURNED_HTTP : PRINTER_RETURNED_HTTP,
                {std::to_string(status)});
  }
  if (stage == PairingStage::settings) {
    return SETTINGS_NOT_SAVED;
  }
  if (failure.code == FailureCode::not_json) {
    return stage == PairingStage::printer ? PRINTER_UNEXPECTED_RESPONSE
                                          : SERVICE_UNEXPECTED_RESPONSE;
  }
  if (failure.sentence) return failure.sentence->text;
  if (stage == PairingStage::printer) {
    return lan_pairing(kind) ? PRINTER_UNREACHABLE_LAN : PRINTER_UNREACHABLE;
  }
  if (stage == PairingStage::pairing) {
    return SERVICE_UNREACHABLE;
  }
  return CODE_UNREADABLE;
}

}  // namespace

StatusLine connection_error(const std::exception_ptr& error, PairingStage stage,
                            const std::string& kind) {
  trace_failure("pairing", error);
  const FailureInfo failure = failure_info(error);
  // A refused pairing is the user's to try again; only a sentence the
  // failure itself chose carries a class of its own.
  return {connection_sentence(failure, stage, kind),
          failure.sentence ? failure.sentence->line_class : LineClass::note};
}

ConnectionRecord pair_connector(const PairRequest& request, bool development,
                                const std::filesystem::path& directory, const LogSink& progress,
                                const LanConsent& lan) {
  PairingStage stage = PairingStage::code;
  std::string kind;
  try {
    progress({CHECKING_CODE, LineClass::working});
    ConnectionRecord record = connection_record(pairing_code(trim(request.code), development));
    const PrinterKind& row = *record.kind;
    kind = row.name;
    record.url = row.has_address ? local_url(request.address, kind) : std::string();
    record.api_key = request.key;
    record.username = request.username;
    record.token = new_token();
    record.development = development;
    record.data_dir = platform::path_text(directory);

    stage = PairingStage::printer;
    progress({row.app_handoff ? CHECKING_BAMBU : CHECKING_PRINTER, LineClass::working});
    if (row.lan_pairing && lan.given) pair_lan(record, directory, progress, lan);
    make_gateway(record)->status();  // any state lets pairing go on; only a failure stops it
    // What the printer says it is, read without any key, lets a later
    // search tell this printer from another once its address changes.
    if (!request.local_name.empty()) record.local_name = request.local_name;
    read_identity(record);

    // The unconfirmed record waits beside the saved connection: only the
    // service's confirmation lets it replace a connection that works.
    stage = PairingStage::settings;
    save_config(to_json(record), directory, PENDING_PAIRING);

    stage = PairingStage::pairing;
    progress({PAIRING_SERVICE, LineClass::working});
    confirm_pairing(ServiceClient(record), record.secret.value(), directory);

    stage = PairingStage::settings;
    record.secret.reset();
    save_config(to_json(record), directory);
    remove_config(directory, PENDING_PAIRING);
    return record;
  } catch (...) {
    throw PairingError(connection_error(std::current_exception(), stage, kind), stage);
  }
}

std::optional<KeptPin> kept_lan_pin(const std::string& address, const std::string& kind,
                                    const std::filesystem::path& directory) {
  std::string url;
  try {
    // Normalises the address with the same call as pair_connector, so the lookup uses the same URL
    // that pairing was given.
    url = local_url(address, kind);
  } catch (...) {
    return std::nullopt;
  }
  auto fingerprint = kobra::kept_pin(directory, url);
  if (!fingerprint) return std::nullopt;
  return KeptPin{url, *fingerprint};
}

}  // namespace vx
