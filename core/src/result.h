// The project's one result type: a value, or a failure carrying the sentence
// the user is shown. No exception crosses a module boundary.
#pragma once

#include <boost/system/result.hpp>

#include <string>
#include <utility>

namespace brelvane {

struct Error {
    Error() = default;
    explicit Error(std::string text) : message(std::move(text)) {}
    std::string message;

    bool operator==(const Error&) const = default;
};

template <class T>
using Result = boost::system::result<T, Error>;

// Found by argument-dependent lookup when `Result::value()` is called on a
// failure. Callers check `has_value()` first; reaching this is a bug.
[[noreturn]] void throw_exception_from_error(const Error& error, const boost::source_location& loc);

}  // namespace brelvane
