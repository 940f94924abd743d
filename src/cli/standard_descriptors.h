// The three standard descriptors, checked before anything else is opened. A descriptor that a
// parent closed would otherwise be handed to the next file or pipe we open, and audio meant for
// standard output would flow into it. Called first thing, on the main thread.
#pragma once

namespace brevlo {

// Puts /dev/null on a closed standard input or standard error. Returns false when standard
// output is closed, which leaves nowhere to put the stream.
bool reserveStandardDescriptors();

}  // namespace brevlo
