// The one translation unit that compiles Beast's out-of-line parts; every other file of
// this library sees Beast's declarations only (BOOST_BEAST_SEPARATE_COMPILATION).
#include <boost/beast/src.hpp>
