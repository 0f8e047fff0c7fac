// A mosquitto 2.0 broker plugin for the tests: it refuses SUBSCRIBE for the
// topic filters named in the option "deny" (joined by "|"; "-" for none), so
// that the broker answers them with SUBACK 0x80, which its own ACL file
// cannot do. Every other check is granted: mosquitto denies a check that all
// its plugins defer (MOSQ_ERR_PLUGIN_DEFER) when no ACL file decided it, so
// deferring would refuse every subscription and publication of the broker.
//
// Configured as
//   plugin /path/libvx_deny_subscribe.so
//   plugin_opt_deny a/+/b/#|c/d
// An entry refuses a requested filter level by level: a level of the entry
// equals the requested level, or is "+" (any one level, "+" included), or is
// a final "#" (the rest, "#" included). So "a/+/b/#" refuses "a/+/b/#" and
// "a/x/b/c", and a test can refuse a filter that holds a name it learns only
// later (a device id) without knowing the name.
#include <mosquitto.h>
#include <mosquitto_broker.h>
#include <mosquitto_plugin.h>

#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

namespace {

struct Plugin {
  mosquitto_plugin_id_t* id = nullptr;
  std::vector<std::string> denied;
};

std::vector<std::string> split(const char* text) {
  std::vector<std::string> parts;
  if (!text || std::strcmp(text, "-") == 0) return parts;
  std::string all(text);
  std::size_t start = 0;
  while (start <= all.size()) {
    std::size_t end = all.find('|', start);
    if (end == std::string::npos) end = all.size();
    if (end > start) parts.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

std::vector<std::string_view> levels(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t end = text.find('/', start);
    if (end == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

bool refuses(std::string_view entry, std::string_view requested) {
  auto want = levels(entry);
  auto got = levels(requested);
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (want[i] == "#" && i + 1 == want.size()) return true;
    if (i >= got.size()) return false;
    if (want[i] != "+" && want[i] != got[i]) return false;
  }
  return want.size() == got.size();
}

int on_acl_check(int, void* event_data, void* userdata) {
  const auto* plugin = static_cast<const Plugin*>(userdata);
  const auto* check = static_cast<const mosquitto_evt_acl_check*>(event_data);
  if (check->access != MOSQ_ACL_SUBSCRIBE || !check->topic) return MOSQ_ERR_SUCCESS;
  for (const auto& filter : plugin->denied) {
    if (refuses(filter, check->topic)) {
      mosquitto_log_printf(MOSQ_LOG_NOTICE, "vx_deny_subscribe: refused %s", check->topic);
      return MOSQ_ERR_ACL_DENIED;
    }
  }
  return MOSQ_ERR_SUCCESS;
}

}  // namespace

int mosquitto_plugin_version(int supported_version_count, const int* supported_versions) {
  for (int i = 0; i < supported_version_count; ++i) {
    if (supported_versions[i] == 5) return 5;
  }
  return -1;
}

int mosquitto_plugin_init(mosquitto_plugin_id_t* identifier, void** userdata,
                          mosquitto_opt* options, int option_count) {
  auto* plugin = new (std::nothrow) Plugin;
  if (!plugin) return MOSQ_ERR_NOMEM;
  plugin->id = identifier;
  for (int i = 0; i < option_count; ++i) {
    if (options[i].key && std::strcmp(options[i].key, "deny") == 0)
      plugin->denied = split(options[i].value);
  }
  int rc =
      mosquitto_callback_register(identifier, MOSQ_EVT_ACL_CHECK, on_acl_check, nullptr, plugin);
  if (rc != MOSQ_ERR_SUCCESS) {
    delete plugin;
    return rc;
  }
  *userdata = plugin;
  return MOSQ_ERR_SUCCESS;
}

int mosquitto_plugin_cleanup(void* userdata, mosquitto_opt*, int) {
  auto* plugin = static_cast<Plugin*>(userdata);
  if (!plugin) return MOSQ_ERR_SUCCESS;
  mosquitto_callback_unregister(plugin->id, MOSQ_EVT_ACL_CHECK, on_acl_check, nullptr);
  delete plugin;
  return MOSQ_ERR_SUCCESS;
}
