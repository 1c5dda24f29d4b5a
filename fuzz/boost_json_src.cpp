// Boost.JSON compiled from its headers into the fuzz targets, so that the
// parser gets coverage feedback too: every record, request body and
// configuration file goes through it first, and without its branches the
// fuzzer cannot learn JSON's grammar. The targets' own definitions take
// precedence over the prebuilt shared library's.
#include <boost/json/src.hpp>
