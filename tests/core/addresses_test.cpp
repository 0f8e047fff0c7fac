/*
 * Checks local_url, which turns a typed address into a service URL or refuses it, and safe_path,
 * which accepts or refuses a file path held in JSON. Both tests run from tables, and the first
 * member of a row names its test. For local_url, outcome folds the returned URL and the sentence
 * of a refusal into one string, so that a row needs a single expected value. A row for safe_path
 * only says whether the value passes, because the test expects the same sentence for every
 * refusal.
 */
#include "core/addresses.h"
#include "core/errors.h"

#include <gtest/gtest.h>

namespace vx {
namespace {

// The "! " in front of a refusal keeps it from being taken for a returned URL. Only ConnectorError
// is caught, so an exception of another type leaves the function and fails the test.
std::string outcome(std::string_view value, std::string_view kind) {
  try {
    return local_url(value, kind);
  } catch (const ConnectorError& e) {
    return std::string("! ") + e.what();
  }
}

// These carry the "! " that outcome adds, because the test compares the whole string.
const std::string LOCAL_IP = "! Use the local IP address, for example 192.168.1.50.";
const std::string HOME =
    "! Use an address on your home network. Public and link-local addresses "
    "are not supported.";
const std::string LOGIN = "! Enter the local service address without a login or query string.";

struct LocalUrlCase {
  const char* name;
  const char* value;
  const char* kind;
  // A std::string, unlike the other members, so that a row can take either a literal or one of the
  // shared constants above.
  std::string expected;
};

// googletest finds this by the namespace of its argument, so it has to stay in the namespace of
// the type. Without it a failing row is printed as raw bytes.
void PrintTo(const LocalUrlCase& c, std::ostream* os) {
  *os << c.name;
}

class LocalUrl : public ::testing::TestWithParam<LocalUrlCase> {};

TEST_P(LocalUrl, NormalisesOrRefuses) {
  EXPECT_EQ(outcome(GetParam().value, GetParam().kind), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, LocalUrl,
    ::testing::Values(
        LocalUrlCase{"BareIpv4", "192.168.1.50", "octoprint", "http://192.168.1.50"},
        LocalUrlCase{"PortAndBlanks", "  http://192.168.1.50:7125/  ", "moonraker",
                     "http://192.168.1.50:7125"},
        LocalUrlCase{"HttpsWithPath", "https://10.0.0.5/octoprint/", "octoprint",
                     "https://10.0.0.5/octoprint"},
        LocalUrlCase{"TrailingSlashes", "http://192.168.1.50//", "octoprint",
                     "http://192.168.1.50"},
        LocalUrlCase{"LoopbackIpv6", "[::1]:5000", "octoprint", "http://[::1]:5000"},
        LocalUrlCase{"SchemeCaseKept", "HTTP://172.31.0.1/Path", "prusalink",
                     "HTTP://172.31.0.1/Path"},
        LocalUrlCase{"UniqueLocalIpv6", "[fd00::5]", "octoprint", "http://[fd00::5]"},
        LocalUrlCase{"InnerDoubleSlash", "127.0.0.1:8080/a//b", "octoprint",
                     "http://127.0.0.1:8080/a//b"},
        LocalUrlCase{"KobraPort", "192.168.1.60", "anycubic-lan", "http://192.168.1.60:18910"},
        LocalUrlCase{"KobraDropsPathAndPort", "http://192.168.1.60:8080/x/../y", "anycubic-lan",
                     "http://192.168.1.60:18910"},
        LocalUrlCase{"KobraDropsHttps", "https://192.168.1.60", "anycubic-lan",
                     "http://192.168.1.60:18910"},
        LocalUrlCase{"KobraRefusesIpv6", "[fd00::5]", "anycubic-lan",
                     "! Use the printer's IPv4 address."},
        LocalUrlCase{"HostName", "printer.local", "octoprint", LOCAL_IP},
        LocalUrlCase{"LeadingZero", "192.168.01.5", "octoprint", LOCAL_IP},
        LocalUrlCase{"ThreeParts", "192.168.1", "octoprint", LOCAL_IP},
        LocalUrlCase{"Ipv6WithoutBrackets", "fd00::5", "octoprint", LOCAL_IP},
        LocalUrlCase{"Empty", "", "octoprint", LOCAL_IP},
        LocalUrlCase{"LinkLocal", "169.254.1.5", "octoprint", HOME},
        LocalUrlCase{"Public", "8.8.8.8", "octoprint", HOME},
        LocalUrlCase{"SharedAddressSpace", "100.64.0.1", "octoprint", HOME},
        LocalUrlCase{"JustOutside172Block", "172.32.0.1", "octoprint", HOME},
        LocalUrlCase{"LinkLocalIpv6", "[fe80::1]", "octoprint", HOME},
        LocalUrlCase{"MappedIpv4", "[::ffff:192.168.1.5]", "octoprint", HOME},
        LocalUrlCase{"UserName", "http://user@192.168.1.5", "octoprint", LOGIN},
        LocalUrlCase{"Password", "http://:pw@192.168.1.5", "octoprint", LOGIN},
        LocalUrlCase{"Query", "192.168.1.5/?x=1", "octoprint", LOGIN},
        LocalUrlCase{"Fragment", "192.168.1.5#top", "octoprint", LOGIN},
        LocalUrlCase{"OtherScheme", "ftp://192.168.1.5", "octoprint", LOGIN},
        LocalUrlCase{"DotDotSegment", "192.168.1.5/a/../b", "octoprint", "! Invalid service path."},
        LocalUrlCase{"DotSegment", "192.168.1.5/./b", "moonraker", "! Invalid service path."},
        LocalUrlCase{"UnclosedBracket", "http://[::1", "octoprint", "! Invalid IPv6 URL."}),
    [](const auto& info) { return std::string(info.param.name); });

struct SafePathCase {
  const char* name;
  // Json rather than a string, so that a row can also hold a number or null, which must be refused
  // and not converted.
  Json value;
  bool accepted;
};

void PrintTo(const SafePathCase& c, std::ostream* os) {
  *os << c.name;
}

class SafePath : public ::testing::TestWithParam<SafePathCase> {};

TEST_P(SafePath, AcceptsOnlyPlainRelativePaths) {
  const SafePathCase& c = GetParam();
  if (c.accepted) {
    // Compares addresses, not contents: safe_path hands back a reference to the very value it was
    // given, so a caller has to keep that value alive while using the result.
    EXPECT_EQ(&safe_path(c.value), &c.value);
    return;
  }
  try {
    safe_path(c.value);
    // Reached only if nothing was thrown. ADD_FAILURE records the failure without throwing, so the
    // handler below does not run for it.
    ADD_FAILURE() << "accepted " << c.value.dump();
  } catch (const ConnectorError& e) {
    EXPECT_STREQ(e.what(), "The printer returned an invalid file path.");
  }
}

// The length limit is fixed from both sides: 500 characters pass and 501 do not. "a\\b" holds one
// backslash and "a\tb" a real tab once the compiler has read the escapes.
INSTANTIATE_TEST_SUITE_P(
    Addresses, SafePath,
    ::testing::Values(
        SafePathCase{"InAFolder", "usb/job.gcode", true},
        SafePathCase{"PlainName", "job.gcode", true},
        SafePathCase{"FiveHundredCharacters", std::string(500, 'a'), true},
        SafePathCase{"Absolute", "/job.gcode", false},
        SafePathCase{"TrailingSlash", "job.gcode/", false},
        SafePathCase{"EmptySegment", "a//b", false}, SafePathCase{"DotSegment", "a/./b", false},
        SafePathCase{"LeadingDotDot", "../job.gcode", false},
        SafePathCase{"Backslash", "a\\b", false}, SafePathCase{"ControlCharacter", "a\tb", false},
        SafePathCase{"Empty", "", false}, SafePathCase{"Number", 5, false},
        SafePathCase{"TooLong", std::string(501, 'a'), false}, SafePathCase{"Null", nullptr, false},
        SafePathCase{"TrailingDotDot", "a/..", false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vx
