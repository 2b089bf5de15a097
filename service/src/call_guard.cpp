// The one wrapper every D-Bus handler runs in.
#include "service/call_guard.h"

#include <new>
#include <stdexcept>

#include "platform/log.h"
#include "service/bus_names.h"

namespace service {

// The stored exception is rethrown only to classify it. A bad_alloc gives the OutOfMemory error
// name, another std::exception keeps the Failed name with its what() text, and anything else keeps
// both defaults.
sdbus::Error TranslateFailure(const char* method, std::exception_ptr failure) {
  std::string what = "unknown exception";
  std::string name = std::string(kErrorPrefix) + "Failed";
  try {
    std::rethrow_exception(failure);
  } catch (const std::bad_alloc&) {
    what = "out of memory";
    name = std::string(kErrorPrefix) + "OutOfMemory";
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  VLOG(Service, Error) << method << " failed: " << what;
  // The method name prefixes both the logged line and the error message.
  return sdbus::Error(name, std::string(method) + ": " + what);
}

}  // namespace service
