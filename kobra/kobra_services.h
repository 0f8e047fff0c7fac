// The Kobra X's LAN services as the connector speaks to them: ports, topics
// and the request envelopes. Every unit of the adapter builds its addresses
// and messages from these, so that a change of the printer's protocol is made
// in one place.
#pragma once

#include "texts/sentence.h"

#include "core/json.h"
#include "kobra_errors.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace vx::kobra {

// The first three levels of every MQTT topic of the printer.
inline constexpr const char* BASE = "anycubic/anycubicCloud/v1";
inline constexpr const char* MODEL_ID = "20030";

inline constexpr int HTTP_PORT = 18910;
inline constexpr int MQTT_PORT = 9883;
inline constexpr int KEEPALIVE_SECONDS = 30;

// Larger MQTT payloads are never parsed.
inline constexpr std::size_t MAX_PAYLOAD = 65536;

inline constexpr const char* SSDP_GROUP = "239.255.255.250";
inline constexpr int SSDP_PORT = 1900;

inline constexpr Sentence PRIVATE_ADDRESS_ONLY{SentenceId::kobra_private_address_only};
inline constexpr Sentence INVALID_SERVICE_ADDRESS{SentenceId::kobra_invalid_service_address};
// A printer address that cannot be taken apart.
inline constexpr Sentence ADDRESS_NOT_IP{SentenceId::kobra_address_not_ip};
inline constexpr Sentence ADDRESS_PORT_NOT_NUMBER{SentenceId::kobra_address_port_not_number};
inline constexpr Sentence ADDRESS_PORT_OUT_OF_RANGE{SentenceId::kobra_address_port_out_of_range};

// The printer's host (dotted IPv4) from a LAN service address
// "http://<private IPv4>:18910"; anything else fails (KobraStatusError, or a
// ConnectorError in the parser's wording for a host or port that does not
// parse).
std::string host_for(std::string_view url);

// A member's value as text: text as it is, anything else in its JSON form.
std::string as_text(const Json& value);

// Queries: "<BASE>/web/printer/20030/<device>/<type>".
std::string query_topic(std::string_view device, std::string_view type);
// Control requests: "<BASE>/slicer/printer/20030/<device>/<type>".
std::string control_topic(std::string_view device, std::string_view type);
// Every report of one printer: "<BASE>/printer/+/20030/<device>/#".
std::string report_filter(std::string_view device);
// Replies to one request type: "<BASE>/printer/+/20030/<device>/<type>/+".
std::string reply_filter(std::string_view device, std::string_view type);

// A random (version 4) UUID, 36 characters with hyphens, lower case.
std::string uuid4();
// The same 16 random bytes as 32 hex digits without hyphens.
std::string uuid4_hex(bool upper_case = false);

// A status query: type, action "query", timestamp, msgid, data null.
Json query_envelope(std::string_view type, long long timestamp, std::string_view msgid);
// A control request: type, action, msgid, timestamp, data.
Json control_envelope(std::string_view type, std::string_view action, std::string_view msgid,
                      long long timestamp, const Json& data);

}  // namespace vx::kobra
