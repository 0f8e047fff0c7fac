#include "core/errors.h"
#include "core/http.h"

#include <gtest/gtest.h>

namespace vx {
namespace {

std::string outcome(std::string_view value, std::string_view kind) {
  try {
    return local_url(value, kind);
  } catch (const ConnectorError& e) {
    return std::string("! ") + e.what();
  }
}

const std::string LOCAL_IP = "! Use the local IP address, for example 192.168.1.50.";
const std::string HOME = "! Use an address on your home network. Public and link-local addresses "
                         "are not supported.";
const std::string LOGIN = "! Enter the local service address without a login or query string.";

TEST(LocalUrl, Table) {
  struct Case {
    const char* value;
    const char* kind;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"192.168.1.50", "octoprint", "http://192.168.1.50"},
      {"  http://192.168.1.50:7125/  ", "moonraker", "http://192.168.1.50:7125"},
      {"https://10.0.0.5/octoprint/", "octoprint", "https://10.0.0.5/octoprint"},
      {"http://192.168.1.50//", "octoprint", "http://192.168.1.50"},
      {"[::1]:5000", "octoprint", "http://[::1]:5000"},
      {"HTTP://172.31.0.1/Path", "prusalink", "HTTP://172.31.0.1/Path"},
      {"[fd00::5]", "octoprint", "http://[fd00::5]"},
      {"127.0.0.1:8080/a//b", "octoprint", "http://127.0.0.1:8080/a//b"},
      {"192.168.1.60", "anycubic-lan", "http://192.168.1.60:18910"},
      {"http://192.168.1.60:8080/x/../y", "anycubic-lan", "http://192.168.1.60:18910"},
      {"https://192.168.1.60", "anycubic-lan", "http://192.168.1.60:18910"},
      {"[fd00::5]", "anycubic-lan", "! Use the printer's IPv4 address."},
      {"printer.local", "octoprint", LOCAL_IP},
      {"192.168.01.5", "octoprint", LOCAL_IP},
      {"192.168.1", "octoprint", LOCAL_IP},
      {"fd00::5", "octoprint", LOCAL_IP},
      {"", "octoprint", LOCAL_IP},
      {"169.254.1.5", "octoprint", HOME},
      {"8.8.8.8", "octoprint", HOME},
      {"100.64.0.1", "octoprint", HOME},
      {"172.32.0.1", "octoprint", HOME},
      {"[fe80::1]", "octoprint", HOME},
      {"[::ffff:192.168.1.5]", "octoprint", HOME},
      {"http://user@192.168.1.5", "octoprint", LOGIN},
      {"http://:pw@192.168.1.5", "octoprint", LOGIN},
      {"192.168.1.5/?x=1", "octoprint", LOGIN},
      {"192.168.1.5#top", "octoprint", LOGIN},
      {"ftp://192.168.1.5", "octoprint", LOGIN},
      {"192.168.1.5/a/../b", "octoprint", "! Invalid service path."},
      {"192.168.1.5/./b", "moonraker", "! Invalid service path."},
      {"http://[::1", "octoprint", "! Invalid IPv6 URL."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(c.value, c.kind), c.expected) << c.value << " as " << c.kind;
  }
}

TEST(SafePath, Table) {
  struct Case {
    Json value;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"usb/job.gcode", true},         {"job.gcode", true},        {std::string(500, 'a'), true},
      {"/job.gcode", false},           {"job.gcode/", false},      {"a//b", false},
      {"a/./b", false},                {"../job.gcode", false},    {"a\\b", false},
      {"a\tb", false},                 {"", false},                {5, false},
      {std::string(501, 'a'), false},  {nullptr, false},           {"a/..", false},
  };
  for (const auto& c : cases) {
    if (c.accepted) {
      EXPECT_EQ(&safe_path(c.value), &c.value) << c.value.dump();
    } else {
      try {
        safe_path(c.value);
        ADD_FAILURE() << "accepted " << c.value.dump();
      } catch (const ConnectorError& e) {
        EXPECT_STREQ(e.what(), "The printer returned an invalid file path.");
      }
    }
  }
}

}  // namespace
}  // namespace vx
