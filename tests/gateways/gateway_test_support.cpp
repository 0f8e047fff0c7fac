#include "gateway_test_support.h"

#include "core/random.h"

#include <fstream>

namespace vx::test {

Json record_for(const std::string& kind, const std::string& url, const std::string& key,
                const std::string& username) {
  Json record = Json::object();
  record["kind"] = kind;
  record["url"] = url;
  if (!key.empty()) record["apiKey"] = key;
  if (!username.empty()) record["username"] = username;
  return record;
}

TempDir::TempDir()
    : path_(std::filesystem::temp_directory_path() / ("vx-gateways-" + hex(secure_random(8)))) {
  std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path TempDir::random_file(const std::string& name, std::size_t size,
                                           std::string* bytes) const {
  std::string content = secure_random(size);
  for (std::size_t i = 0; i < 256 && i < size; ++i) content[i] = static_cast<char>(i);
  auto file = path_ / name;
  std::ofstream(file, std::ios::binary).write(content.data(), static_cast<std::streamsize>(size));
  if (bytes) *bytes = std::move(content);
  return file;
}

void expect_sentence(const std::function<void()>& action, const std::string& sentence) {
  try {
    action();
    ADD_FAILURE() << "expected the failure \"" << sentence << "\"";
  } catch (const ConnectorError& error) {
    EXPECT_EQ(error.what(), sentence);
  } catch (const std::exception& error) {
    ADD_FAILURE() << "expected \"" << sentence << "\", got a non-ConnectorError: " << error.what();
  }
}

void expect_status(const std::function<void()>& action, long status) {
  try {
    action();
    ADD_FAILURE() << "expected HTTP status " << status;
  } catch (const HttpStatusError& error) {
    EXPECT_EQ(error.status(), status);
  } catch (const std::exception& error) {
    ADD_FAILURE() << "expected HTTP status " << status << ", got: " << error.what();
  }
}

void expect_plain_failure(const std::function<void()>& action) {
  try {
    action();
    ADD_FAILURE() << "expected a plain failure";
  } catch (const ConnectorError& error) {
    ADD_FAILURE() << "expected a plain failure, got the sentence: " << error.what();
  } catch (const HttpStatusError& error) {
    ADD_FAILURE() << "expected a plain failure, got: " << error.what();
  } catch (const NetworkError& error) {
    ADD_FAILURE() << "expected a plain failure, got: " << error.what();
  } catch (const std::exception&) {
  }
}

std::vector<std::string> sent_header_names(const fakes::Recorded& request) {
  std::vector<std::string> names;
  for (const auto& [name, value] : request.headers) {
    if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
        name == "LOCAL_PORT") {
      continue;
    }
    names.push_back(name);
  }
  return names;
}

}  // namespace vx::test
