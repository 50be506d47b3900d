// The one translation unit that compiles Asio's implementation
// (BOOST_ASIO_SEPARATE_COMPILATION is set for every user of the library).
#include <boost/asio/impl/src.hpp>
