/*
 * Turns one printer check into an exit code: the result as JSON on `out` and 0, or the failure's
 * text on `err` and 1.
 */
#include "core/errors.h"
#include "kobra/kobra_lan.h"

#include <ostream>

namespace vx::kobra {

int run_check_kobra(const std::string& address, std::ostream& out, std::ostream& err,
                    const JsonFetch& fetch) {
  try {
    std::string base = local_url(address, "anycubic-lan");
    out << json_text(check_kobra(base, fetch)) << "\n";
    out.flush();
    return 0;
  } catch (const std::exception& e) {
    err << e.what() << "\n";
    return 1;
  }
}

}  // namespace vx::kobra
