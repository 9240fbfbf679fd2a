// Where the tests find the source tree, the build tree and the programs the
// build made. Defined in generated sources, each its own small object: a
// folder named in a header or on a command line would make every object that
// sees it differ from clone to clone, and miss the compiler cache.
#pragma once

#include <string>

namespace voro_test {

// The top of the source tree and of the build tree, without a trailing slash.
const std::string& SourceDir();
const std::string& BinaryDir();

// A file or folder of the source tree, by its path from the top.
std::string SourcePath(const std::string& relative);

// The command-line client program; defined only in the test programs that run it.
std::string ClientBinary();

}  // namespace voro_test
