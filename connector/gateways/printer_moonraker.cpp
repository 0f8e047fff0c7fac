// Moonraker (Klipper): readiness from Klipper's webhooks and print_stats,
// upload as a form into the gcodes root without printing, start by file name.
#include "core/errors.h"
#include "gateway_kinds.h"

namespace vx {
namespace {

bool text_is(const Json* value, std::string_view text) {
  return value && value->is_string() && value->get_ref<const std::string&>() == text;
}

}  // namespace

StatusPair moonraker_status_branch(Gateway& gateway) {
  Json info = gateway.request("/server/info");
  if (!is_set(reply_member(info, "result.moonraker_version"))) {
    throw ConnectorError("This address is not a Moonraker service.");
  }
  Json query = gateway.request("/printer/objects/query?webhooks&print_stats");
  bool ready = text_is(reply_member(query, "result.status.webhooks.state"), "ready");
  if (ready) {
    const Json* job = reply_member(query, "result.status.print_stats.state");
    ready = text_is(job, "standby") || text_is(job, "complete") || text_is(job, "cancelled");
  }
  return {ready ? "ready" : "busy", MOONRAKER_DEVICE};
}

std::string moonraker_upload_branch(Gateway& gateway, const std::filesystem::path& file,
                                    const std::string& name) {
  check_transfer_name(name);
  Json reply = multipart_upload(gateway, "/server/files/upload", {{"root", "gcodes"}, {"print", "false"}},
                                file, name);
  // Moonraker answers the upload with `item` at the top level; replies in
  // the JSON-RPC style wrap it in `result`, and then only that one counts.
  bool wrapped = reply.is_object() && reply.contains("result");
  const Json* path = reply_member(reply, wrapped ? "result.item.path" : "item.path");
  return printer_path(path ? *path : Json());
}

void moonraker_start_branch(Gateway& gateway, const std::string& path) {
  require_ready(gateway);
  std::string target = printer_path(Json(path));
  gateway.request("/printer/print/start?filename=" + percent_encode(target, false), Json::object());
}

}  // namespace vx
