// The main thread's wait on Core Foundation's main run loop. CFRunLoopStop is not safe inside a
// signal handler, so stop() only writes to the self-pipe it owns; a file-descriptor source on the
// main run loop reads it and stops the loop from the main thread. The source also keeps the loop
// from ever being empty, so a slice never ends as kCFRunLoopRunFinished. A stop that arrives
// before the wait begins stays in the pipe and ends the next slice at once. runInMode() on the
// main thread; stop() anywhere, signal handlers included.
#pragma once

#include <CoreFoundation/CoreFoundation.h>

#include "platform/audio_hardware.h"
#include "platform/coreaudio/cf_ref.h"
#include "platform/posix/self_pipe.h"

namespace brevlo::coreaudio {

class MainRunLoop final : public hw::RunLoop {
public:
    // Throws std::system_error when the pipe or the run-loop source cannot be made.
    MainRunLoop();
    ~MainRunLoop() override;

    MainRunLoop(const MainRunLoop&) = delete;
    MainRunLoop& operator=(const MainRunLoop&) = delete;

    // On the main thread.
    hw::RunLoopResult runInMode(double seconds) override;
    void stop() noexcept override;

private:
    static void onReadable(CFFileDescriptorRef descriptor, CFOptionFlags callBackTypes, void* info);

    posix::SelfPipe pipe_;
    CFRef<CFFileDescriptorRef> descriptor_;
    CFRef<CFRunLoopSourceRef> source_;
};

}  // namespace brevlo::coreaudio
