// The one wrapper every D-Bus handler runs in.
//
// sdbus-c++ 1.2 aborts the process when a handler throws anything other than
// sdbus::Error, so nothing else may leave a handler: every other exception
// becomes the interface's "Failed" error, logged with the method's name.
#pragma once

#include <exception>
#include <string>
#include <utility>

#include <sdbus-c++/Error.h>

namespace service {

// Logs the failure and returns the error a client receives for it.
sdbus::Error TranslateFailure(const char* method, std::exception_ptr failure);

template <typename Fn>
decltype(auto) GuardedCall(const char* method, Fn&& fn) {
  try {
    return std::forward<Fn>(fn)();
  } catch (const sdbus::Error&) {
    throw;
  } catch (...) {
    throw TranslateFailure(method, std::current_exception());
  }
}

// For asynchronous methods: runs fn (which answers through `result` itself)
// and answers with an error instead when it throws.
template <typename Result, typename Fn>
void GuardedReply(const char* method, Result& result, Fn&& fn) noexcept {
  try {
    std::forward<Fn>(fn)();
  } catch (const sdbus::Error& error) {
    try {
      result.returnError(error);
    } catch (...) {
    }
  } catch (...) {
    try {
      result.returnError(TranslateFailure(method, std::current_exception()));
    } catch (...) {
    }
  }
}

}  // namespace service
