// Beast's own compiled parts (the HTTP parser, field tables, the WebSocket
// handshake and masking), built once here instead of in every source that
// includes Beast. Every target is compiled with BOOST_BEAST_SEPARATE_COMPILATION
// (the top-level CMakeLists.txt).
#include <boost/beast/src.hpp>
