// Program entry: the command line, then either the read-only Kobra X check or
// the connector window.
#include "connector_window.h"
#include "desktop.h"
#include "startup.h"

#include "core/constants.h"
#include "kobra/kobra_lan.h"

#include <CLI/CLI.hpp>
#include <QApplication>

#include <cstdio>
#include <cstdlib>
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

  if (check_kobra) return vx::kobra::run_check_kobra(*check_kobra, std::cout, std::cerr);

  std::filesystem::path directory = vx::data_folder(development);
  vx::desktop::set_application_id();
  // Qt sees only the program name: every other argument is the connector's.
  int qt_argc = 1;
  QApplication application(qt_argc, argv);
  QApplication::setStyle("Fusion");
  vx::ConnectorWindow window(directory, development);
  vx::restore_saved_connection(window, directory, development);
  window.show();
  int status = application.exec();
  // Worker and agent threads are never waited for: the journal is committed
  // before anything is sent, so ending here loses nothing.
  std::fflush(nullptr);
  std::quick_exit(status);
}
