// What the Windows writer (nonblocking_descriptor_windows.cpp) makes of WriteFile's errors, apart
// so that its tests can read every row; only Windows files include it.
#pragma once

namespace brevlo {

// The errno that a failed WriteFile's GetLastError() stands for, as write() would set it.
int errnoForWriteFailure(unsigned long error);

}  // namespace brevlo
