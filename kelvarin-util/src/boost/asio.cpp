// Asio's own compiled parts (the scheduler, the reactor, error categories,
// socket operations), built once here instead of in every source that
// includes Asio. Every target is compiled with BOOST_ASIO_SEPARATE_COMPILATION
// (the top-level CMakeLists.txt), so the headers only declare these.
#include <boost/asio/impl/src.hpp>
