// The form upload that OctoPrint and Moonraker share. The body is written
// here rather than by a form library: the printer must see exactly these
// parts and this Content-Length, and the file must stream from disk in
// pieces (up to 250 MiB never sit in memory), so no chunked encoding either.
#include "core/constants.h"
#include "core/errors.h"
#include "core/random.h"
#include "gateway_kinds.h"

namespace vx {

Json multipart_upload(const GatewayRecord& record, const std::string& endpoint,
                      const FormFields& fields, const std::filesystem::path& file,
                      const std::string& name, const SendingMark& sending) {
  std::error_code error;
  const auto file_size = std::filesystem::file_size(file, error);
  if (error || !std::filesystem::is_regular_file(file, error)) {
    throw PlainFailure("The file to upload cannot be read.");
  }

  // A fresh boundary per upload; random so that it cannot occur in the file
  // by accident or by design.
  const std::string boundary = "Vorlantix" + hex(secure_random(16));
  std::string prefix;
  for (const auto& [field, value] : fields) {
    prefix += "--" + boundary + "\r\n";
    prefix += "Content-Disposition: form-data; name=\"" + field + "\"\r\n\r\n";
    prefix += value + "\r\n";
  }
  prefix += "--" + boundary + "\r\n";
  prefix += "Content-Disposition: form-data; name=\"file\"; filename=\"" + name + "\"\r\n";
  prefix += "Content-Type: application/octet-stream\r\n\r\n";
  const std::string suffix = "\r\n--" + boundary + "--\r\n";

  HttpRequest request;
  request.method = "POST";
  request.url = record.url + endpoint;
  request.exact_headers = true;
  request.headers = {
      {"Accept-Encoding", "identity"},
      {"Content-Type", "multipart/form-data; boundary=" + boundary},
      {"Content-Length", std::to_string(prefix.size() + file_size + suffix.size())},
  };
  if (!record.key.empty()) request.headers.emplace_back("X-Api-Key", record.key);
  request.body_prefix = prefix;
  request.body_file = file;
  request.body_suffix = suffix;
  request.file_sent = [&sending](std::int64_t bytes) { sending.sent(bytes); };
  request.timeout = record.upload_wait.value_or(std::chrono::seconds(90));
  // The printer's answer, once the file is in, as a whole: a printer that
  // trickles it cannot hold the job.
  request.reply_total = request.timeout;

  std::string body;
  bool too_large = false;
  try {
    http_send(request, [&](std::string_view piece) {
      if (body.size() + piece.size() > REPLY_LIMIT) {
        too_large = true;
        return false;
      }
      body.append(piece);
      return true;
    });
  } catch (const HttpStatusError&) {
    // The status passes out as it is, unread: the job runner tells a
    // refusal from an answer that settles nothing by it.
    throw;
  } catch (const ConnectorError&) {
    // A redirect: it is refused, never followed, and does not confirm the
    // upload either.
    throw ConnectorError(UPLOAD_NOT_CONFIRMED);
  }
  if (too_large) throw ConnectorError(PRINTER_TOO_LARGE);
  return parse_json(body);
}

}  // namespace vx
