// Compiles the layout checks on their own, so that every build that can
// compile this file (the stand-ins here, each macOS slice of the cross
// build) holds the headers to Apple's figures whether or not anything else
// it builds includes them.
#include "coreaudio_layouts.hpp"
