// Program entry: the command line, then either the read-only Kobra X check or
// the connector window.
#include "core/constants.h"

#include <CLI/CLI.hpp>

#include <iostream>
#include <optional>
#include <string>

int main(int argc, char** argv) {
  CLI::App app{"Vorlantix Connector: links one 3D printer on your home network to Vorlantix.",
               "vorlantix-connector"};
  app.set_version_flag("--version", vx::VERSION);
  bool development = false;
  app.add_flag("--development", development,
               "Use the local-testing data folder and accept local development origins");
  std::optional<std::string> check_kobra;
  app.add_option("--check-kobra", check_kobra,
                 "Read-only native identity check; no pairing or credentials")
      ->option_text("IP");
  CLI11_PARSE(app, argc, argv);

  if (check_kobra) {
    std::cerr << "The Kobra X identity check is not part of this build yet.\n";
    return 2;
  }
  std::cerr << "The connector window is not part of this build yet.\n";
  return 2;
}
