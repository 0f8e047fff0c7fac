// Boost.URL's compiled part, for builds without a Boost library of the
// platform (the Windows cross-build).
#include <boost/url/src.hpp>
