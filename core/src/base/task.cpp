/*
 * Turns a task's exception into an Error, logging it with its context unless it was a
 * cancellation.
 */
#include "base/task.h"

#include "base/log.h"

#include <boost/system/system_error.hpp>
#include <fmt/format.h>

namespace brelvane {

namespace detail {

Error task_failure(std::string_view context, std::exception_ptr error)
{
    try {
        // error must not be null. System errors with other codes fall through to the log below.
        std::rethrow_exception(error);
    } catch (const boost::system::system_error& e) {
        if (e.code() == asio::error::operation_aborted)
            return Error("cancelled");
    } catch (...) {
    }
    std::string text = exception_text(error);
    log_line(context, text);
    return Error(fmt::format("{}: {}", context, text));
}

}  // namespace detail

}  // namespace brelvane
