// Unique names for the objects a run creates.
#pragma once

#include <string>

namespace brevlo {

// A fresh random (version 4) UUID in upper case, as Core Audio writes device UIDs:
// "1B4E28BA-2FA1-11D2-883F-0016D3CCA427". Any thread.
std::string randomUUID();

}  // namespace brevlo
